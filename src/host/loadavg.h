// The load collector: the one-minute load average of /proc/loadavg.
#pragma once

#include <string_view>

namespace qv {

// The first field of content when it splits into exactly five fields;
// false otherwise.
bool parseLoadavg(std::string_view content, std::string_view& oneMinute);

// Reads <proc>/loadavg whole and sends sys.os.loadavg. Logs "error reading
// <path>: <error>" or "error parsing <path>" and sends nothing on failure; a
// text that is no number is logged by reportFloatMetric.
void procLoadavg();

}  // namespace qv
