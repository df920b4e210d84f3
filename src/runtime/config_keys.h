// The configuration keys: reads the configuration file once at start and sets
// the program-level settings; any error ends the program with status 3.
#pragma once

#include <chrono>
#include <string>

#include <re2/re2.h>

namespace qv {

// Whole-text test of a configured agent name: 1 to 255 of [_a-zA-Z0-9.-].
const RE2& nameRegex();

// Reads kConfigFile into agentConfig and applies every key, in order; ends
// the program through sayAndExit at the first bad value.
void readConfigFile();

// "50s", "1m0s", "1m30s", "10m0s".
std::string formatInterval(std::chrono::seconds interval);

}  // namespace qv
