// Program-level settings: fixed texts, and the values read from the
// configuration at start-up, read-only once the scheduler runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "cfgfile/config_file.h"

namespace qv {

inline constexpr const char* agentVersion = "1.13.1";
inline constexpr const char* buildStamp = "202105050555";

extern ConfigData agentConfig;
extern std::string agentName;
extern std::chrono::seconds reportInterval;  // 20 to 600 s, default 50 s
extern int64_t agentMetricsPort;             // default 6273
extern int64_t agentDataPort;                // default 6273
extern std::unique_ptr<RE2> intfFilter;      // may be null
extern std::unique_ptr<RE2> diskWhitelist;   // never null after readConfigFile
extern std::unique_ptr<RE2> fsBlacklist;     // may be null
extern bool debugMode;
extern double secondsPerTick;  // 1 / clock ticks per second

}  // namespace qv
