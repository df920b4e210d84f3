// The temperature collector: each thermal zone under
// /sys/devices/virtual/thermal, in degrees Celsius.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The entry name with every "thermal_" removed: thermal_zone0 gives zone0.
std::string zoneName(std::string_view entry);

// A temp file's content (millidegrees, blanks around it allowed) in degrees
// Celsius; false when the trimmed text is no number.
bool parseTemp(std::string_view content, double& celsius);

// Sends sys.hw.temp:<zone> for every directory entry named thermal_zone*, in
// byte order of the names, and adds the zone to tempZonesSeen. Logs "procTemp:
// %s/temp: %v" or "bad temperature value [%s] in %s/temp" and skips that zone;
// a directory that cannot be listed is logged only in debug mode.
void procTemp();

}  // namespace qv
