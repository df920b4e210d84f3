/*
 * Defines the program-wide settings with their defaults, which the configuration may replace, and
 * the one shared Sender.
 */
#include "runtime/settings.h"

#include "runtime/sender.h"

namespace qv {

ConfigData agentConfig;
std::string agentName;
std::chrono::seconds reportInterval{50};
int64_t agentMetricsPort = 6273;
int64_t agentDataPort = 6273;
std::unique_ptr<RE2> intfFilter;
std::unique_ptr<RE2> diskWhitelist;
std::unique_ptr<RE2> fsBlacklist;
bool debugMode = false;
double secondsPerTick = 0.01;
Sender sender;

}  // namespace qv
