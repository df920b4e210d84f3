#include "accesslog/reporter.h"

#include <glob.h>

#include "accesslog/httpd_metrics.h"
#include "runtime/channels.h"
#include "base/log.h"
#include "runtime/settings.h"
#include "base/text.h"

namespace qv {

std::map<std::string, std::string> accessLogConfig;
TextSet accessLogsReported;
std::mutex accessLogsReportedLock;
TextSet badAccessLogPatterns;
std::atomic<bool> accessLogTaskLeftBehind{false};

namespace {

constexpr std::chrono::seconds kAccessLogPeriod{50};

// Reads one member of a bracket class at p[i] (an escaped byte or a plain
// one) into c and moves past it; false when the pattern ends first.
bool classMember(std::string_view p, size_t& i, unsigned char& c) {
  if (p[i] == '\\') i++;
  if (i >= p.size()) return false;
  c = (unsigned char)p[i++];
  return true;
}

// At "[:", "[=" or "[.", skips the named class up to its closing ":]",
// "=]" or ".]"; false (nothing skipped) when there is none.
bool skipNamedClass(std::string_view p, size_t& i) {
  if (p[i] != '[' || i + 1 >= p.size()) return false;
  char kind = p[i + 1];
  if (kind != ':' && kind != '=' && kind != '.') return false;
  size_t close = p.find(std::string{kind, ']'}, i + 2);
  if (close == std::string_view::npos) return false;
  i = close + 2;
  return true;
}

// Checks the class whose "[" stood just before p[i]; moves past its "]".
// False when it never closes (the end of the pattern or of the path
// component comes first) or holds a range whose end sorts before its start.
bool goodClass(std::string_view p, size_t& i) {
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) i++;
  bool first = true;
  while (i < p.size() && p[i] != '/') {
    if (p[i] == ']' && !first) {
      i++;
      return true;
    }
    first = false;
    if (skipNamedClass(p, i)) continue;
    unsigned char lo, hi;
    if (!classMember(p, i, lo)) return false;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      i++;
      if (!classMember(p, i, hi) || hi < lo) return false;
    }
  }
  return false;
}

std::string_view lastComponent(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isDotEntry(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

bool isBadPattern(std::string_view p) {
  // glob takes a C string: a NUL byte would cut the pattern short.
  if (p.find('\0') != std::string_view::npos) return true;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 == p.size()) return true;
      i += 2;
    } else if (p[i] == '[') {
      i++;
      if (!goodClass(p, i)) return true;
    } else {
      i++;
    }
  }
  return false;
}

bool expandPattern(const std::string& pattern, std::vector<std::string>& paths) {
  paths.clear();
  if (isBadPattern(pattern)) return false;
  if (pattern.empty()) return true;
  glob_t found = {};
  // No GLOB_ERR: an unreadable folder on the way matches nothing, silently.
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    // A wildcard may match the "." and ".." entries of a folder; they are
    // never log files.
    bool dotsAsked = isDotEntry(lastComponent(pattern));
    for (size_t k = 0; k < found.gl_pathc; k++) {
      std::string_view path = found.gl_pathv[k];
      if (!dotsAsked && isDotEntry(lastComponent(path))) continue;
      paths.emplace_back(path);
    }
  }
  globfree(&found);
  return true;
}

void initConfig() {
  accessLogConfig = agentConfig.GetPrefix("access_logs:");
  if (accessLogConfig.empty()) logLine("no access logs specified");
}

void minuteWindow(Time now, Time& start, Time& end) {
  end = std::chrono::floor<std::chrono::minutes>(now);
  start = end - std::chrono::minutes(1);
}

void procAccessLogAt(Time now) {
  Time start, end;
  minuteWindow(now, start, end);
  HttpdMetrics metrics;
  std::vector<std::string> paths;
  for (const auto& [name, list] : accessLogConfig) {
    metrics.Init(name, start, end);
    std::string_view rest = list;
    for (bool more = true; more;) {
      size_t comma = rest.find(',');
      more = comma != std::string_view::npos;
      std::string piece(trimSpace(rest.substr(0, comma)));
      rest = more ? rest.substr(comma + 1) : std::string_view();
      if (!expandPattern(piece, paths)) {
        if (badAccessLogPatterns.insert(piece).second)
          logLine("bad access log pattern: [" + piece + "]");
        continue;
      }
      for (const auto& path : paths) {
        if (accessLogTaskLeftBehind) return;
        metrics.Update(path);
      }
    }
    // Looked at again after the last file: its read may have been the one
    // the stop gave up on.
    if (accessLogTaskLeftBehind) return;
    if (metrics.Finish(start)) addAccessLogReported(name);
  }
}

void procAccessLog() { procAccessLogAt(std::chrono::system_clock::now()); }

void report_accesslog() { procAccessLog(); }

void addAccessLogReported(const std::string& name) {
  std::lock_guard<std::mutex> lock(accessLogsReportedLock);
  accessLogsReported.insert(name);
}

std::vector<std::string> getAccessLogsReported() {
  std::lock_guard<std::mutex> lock(accessLogsReportedLock);
  std::vector<std::string> names;
  names.reserve(accessLogsReported.size());
  for (const auto& name : accessLogsReported) names.push_back(name);
  return names;
}

void accessLogReporterWith(const std::function<void()>& pass, std::chrono::nanoseconds period) {
  pass();
  // Nobody waits for a task left behind, and its queues are closed.
  if (accessLogTaskLeftBehind) return;
  // The stop request is taken also while the word waits for the scheduler,
  // so a stop during its first wait ends both tasks in order.
  if (sendOrRecv(firstPassDone, 1, stopReporter) != Outcome::sent) {
    reporterStopped.send(1);
    return;
  }
  Ticker ticker(period, std::chrono::steady_clock::now());
  while (recvOrDeadline(stopReporter, ticker.next()) == Outcome::deadline) {
    ticker.take(std::chrono::steady_clock::now());
    pass();
    if (accessLogTaskLeftBehind) return;
  }
  reporterStopped.send(1);
}

void accessLogReporter() { accessLogReporterWith(report_accesslog, kAccessLogPeriod); }

}  // namespace qv
