// Start-up: the choice of foreground or daemon, the command line, the log
// file and the fatal-error exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// Program-level values made once before anything else: the access-log
// pattern, the seen-sets and secondsPerTick.
void initGlobals();

// Clock ticks per second (sysconf _SC_CLK_TCK).
uint64_t GetUserHZ();

// Detaches: fork, new session, standard streams on /dev/null, umask 0,
// working directory "/". Returns in the detached copy; the launching process
// exits 0. Returns false (still attached) when no copy could be started.
// A failure after the fork ends the copy with status 1.
bool daemonize();

// Options, version banner, log, configuration, name suffix, random seed.
// May end the process with status 0, 1, 2 or 3.
void initAgent(const std::string& stamp, const std::vector<std::string>& args,
               const std::string& program);

// Makes the log folder and opens the log file; exits 1 when it cannot.
void initLog(const std::string& suffix);

// Logs the message, repeats it on standard error behind "quorvex-agent: ",
// and exits with status 3.
[[noreturn]] void sayAndExit(const std::string& message);

// The program's random generator, seeded by initAgent: a number in [0, n).
int64_t randomBelow(int64_t n);

}  // namespace qv
