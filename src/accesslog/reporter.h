// The access-log task: the configured logs, the pass that sends each log's
// figures for the previous whole minute, the task that runs a pass every 50
// seconds beside the scheduler, and the names of the logs that have sent
// figures (the only data the task shares with the main task).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/datagram.h"
#include "runtime/file_helpers.h"

namespace qv {

// Log name -> its comma-separated pattern list; written once by initConfig.
extern std::map<std::string, std::string> accessLogConfig;
// Names of the logs whose figures were sent at least once; only grows.
extern TextSet accessLogsReported;
extern std::mutex accessLogsReportedLock;
// Trimmed patterns already logged as malformed (access-log task only).
extern TextSet badAccessLogPatterns;

// Set by the scheduler when its stop gives up on a pass that is still under
// way: from then on that pass sends nothing more (a log whose figures went
// out keeps them), and the task ends after it without a word on any queue.
// Cleared by the scheduler before it starts the task.
extern std::atomic<bool> accessLogTaskLeftBehind;

// Takes the "access_logs:" entries of agentConfig; logs "no access logs
// specified" when there is none.
void initConfig();

// The body of the access-log task: a pass at once, the first-pass word
// handed over on firstPassDone, then a pass every 50 seconds; ends after
// confirming a stop request on reporterStopped, taken whenever it waits, or
// after a pass during which it was left behind.
void accessLogReporter();
// The same with its pass and period given (tests use stand-ins).
void accessLogReporterWith(const std::function<void()>& pass, std::chrono::nanoseconds period);

// One pass of the task: procAccessLog.
void report_accesslog();
// One pass over every configured log for the whole minute before now; once
// the task is left behind it reads and sends nothing more.
void procAccessLog();
void procAccessLogAt(Time now);

// The window of a pass at now: [end - 60 s, end), end the start of now's
// minute in Unix time.
void minuteWindow(Time now, Time& start, Time& end);

// True when the pattern is malformed: an unclosed bracket class, a range
// whose end sorts before its start, a trailing backslash, or a NUL byte.
bool isBadPattern(std::string_view pattern);
// The paths matching one trimmed pattern, in sorted order (none for an empty
// pattern or one that matches nothing). False, with no path, when the
// pattern is malformed.
bool expandPattern(const std::string& pattern, std::vector<std::string>& paths);

// Puts a name into accessLogsReported under its lock.
void addAccessLogReported(const std::string& name);
// A copy of accessLogsReported, in no particular order.
std::vector<std::string> getAccessLogsReported();

}  // namespace qv
