// The interface collector: the traffic counters of /proc/net/dev for each
// interface the interface filter selects.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv {

// True when intfFilter is unset or matches somewhere in name.
bool isGoodIntf(std::string_view name);

// One interface line of /proc/net/dev: at least 13 fields, the first at least
// two bytes long and ending in a colon. name is that field without colons;
// counters are the eight sent, in sending order (receive bytes, packets,
// errs, drop; transmit bytes, packets, errs, drop), as texts.
struct IntfLine {
  std::string name;
  std::array<std::string_view, 8> counters;
};
// False for every other line (the headings among them).
bool parseIntfLine(std::string_view line, IntfLine& out);

// Reads <proc>/net/dev, sends the eight counters of every selected interface
// (a bad counter is logged by reportIntMetric and only that one is lost),
// and adds it to intfsSeen. Logs "warning: regex didn't select any network
// interfaces, check filter.interfaces in agent.cfg" when interfaces were
// found and none selected. An unreadable file is logged by readFile.
void procNetDev();

}  // namespace qv
