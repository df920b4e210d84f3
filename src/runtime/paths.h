// Fixed system paths in one place, so tests can point collectors at a
// fixture tree. The agent itself always uses the defaults.
#pragma once

#include <string>

namespace qv {

struct SystemPaths {
  std::string proc = "/proc";
  std::string mtab = "/etc/mtab";
  std::string thermal = "/sys/devices/virtual/thermal";
  std::string cpuinfo = "/proc/cpuinfo";
  std::string redhatRelease = "/etc/redhat-release";
  std::string issue = "/etc/issue";

  // The same layout below root (a fixture folder).
  static SystemPaths under(const std::string& root);
};

// The paths every collector reads; tests may assign to it.
SystemPaths& systemPaths();

// Relative to the working directory: /usr/sbin for the daemon.
inline constexpr const char* kConfigFile = "../../etc/quorvex/agent.cfg";
inline constexpr const char* kLogDir = "../../var/log/quorvex";
inline constexpr const char* kDaemonDir = "/usr/sbin";

}  // namespace qv
