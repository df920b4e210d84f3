// The per-minute accumulator of one access log: counts the combined-format
// lines of the window [Start, End) in the log's files and sends its figures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "accesslog/host_set.h"
#include "accesslog/line_parser.h"
#include "runtime/datagram.h"
#include "base/error.h"
#include "runtime/file_helpers.h"

namespace qv {

// Paths whose scan failure has been logged; each is logged once per process.
extern TextSet accessLogErrorsLogged;

// Logs the failure's text, once per path for the life of the process.
void logFileError(const std::string& path, const Error& err);

class HttpdMetrics {
 public:
  int64_t Codes[5] = {};  // 1xx .. 5xx
  int64_t SentBytes = 0;
  HostSet RemoteIps;  // one copy of each distinct host
  int64_t EntryCount = 0;
  std::string Key;  // the log's name
  Time Start, End;

  // Starts a new minute for the log named key.
  void Init(std::string_view key, Time start, Time end);
  // Scans one file from its end; a failure goes to logFileError.
  void Update(const std::string& path);
  // Sends the eleven figures stamped at; false (nothing sent) without lines.
  bool Finish(Time at);

  // The line callback of Update: counts the line when it falls in the
  // window; false once a line older than the window ends the file's scan.
  bool handleLine(std::string_view line);
  // Counts one line: its status class (100 to 599 only), bytes and host.
  void updateOne(std::string_view remoteHost, int64_t status, int64_t bytes);

 private:
  Window window_;  // Start and End as instants, taken by Update
  TimeCache timeCache_;
};

}  // namespace qv
