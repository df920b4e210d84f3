/*
 * Accumulates one access log's minute. Init clears the counters. Update scans a file from its end
 * through handleLine, which parses each line against the window and the time cache and counts it
 * through updateOne. Finish sends the totals.
 */
#include "accesslog/httpd_metrics.h"

#include "accesslog/tac.h"
#include "base/log.h"
#include "runtime/sender.h"

namespace qv {

TextSet accessLogErrorsLogged;

void logFileError(const std::string& path, const Error& err) {
  // The path is checked before logging and inserted after, so each path's failure is logged once.
  if (accessLogErrorsLogged.count(path)) return;
  logLine(err.text());
  accessLogErrorsLogged.insert(path);
}

void HttpdMetrics::Init(std::string_view key, Time start, Time end) {
  for (int64_t& c : Codes) c = 0;
  SentBytes = 0;
  RemoteIps = HostSet();  // a new set: the last log's buckets are released
  EntryCount = 0;
  Key.assign(key);
  Start = start;
  End = end;
}

void HttpdMetrics::Update(const std::string& path) {
  // The window is built from Start and End, so Init must come before Update.
  window_ = Window::of(Start, End);
  Error err = Tac(path.c_str(), [this](std::string_view line) { return handleLine(line); });
  if (err) logFileError(path, err);
}

bool HttpdMetrics::handleLine(std::string_view line) {
  ParsedLine r = parseLine(line, window_, timeCache_);
  if (r.counted) updateOne(r.remoteHost, r.status, r.bytes);
  return !r.stop;
}

void HttpdMetrics::updateOne(std::string_view remoteHost, int64_t status, int64_t bytes) {
  // For example, 404 gives 404 / 100 - 1 = 3, the 4xx counter; a status outside 100 to 599 is not
  // classed but is still counted.
  if (status >= 100 && status <= 599) Codes[status / 100 - 1]++;
  // Wraps like the counter it is rather than overflowing.
  SentBytes = int64_t(uint64_t(SentBytes) + uint64_t(bytes));
  RemoteIps.insert(remoteHost);
  EntryCount++;
}

bool HttpdMetrics::Finish(Time at) {
  if (EntryCount == 0) return false;
  for (int d = 1; d <= 5; d++) {
    std::string name = "httpd.response.";
    // This gives names from httpd.response.1xx:Key to httpd.response.5xx:Key.
    name.append(1, char('0' + d)).append("xx:").append(Key);
    ReportServerMetric(name, at, double(Codes[d - 1]));
  }
  auto both = [&](const char* quantity, int64_t count) {
    double v = double(count);
    ReportServerMetric(std::string("httpd.") + quantity + ".permin:" + Key, at, v);
    // The per-second figure is the minute's count divided by 60.
    ReportServerMetric(std::string("httpd.") + quantity + ".persec:" + Key, at, v / 60.0);
  };
  both("requests", EntryCount);
  both("sentbytes", SentBytes);
  both("uniqueips", int64_t(RemoteIps.size()));
  return true;
}

}  // namespace qv
