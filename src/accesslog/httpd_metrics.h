// The per-minute accumulator of one access log: counts the combined-format
// lines of the window [Start, End) in the log's files and sends its figures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "runtime/datagram.h"
#include "runtime/file_helpers.h"

namespace qv {

// Paths whose scan failure has been logged; each is logged once per process.
extern TextSet accessLogErrorsLogged;

class HttpdMetrics {
 public:
  int64_t Codes[5] = {};  // 1xx .. 5xx
  int64_t SentBytes = 0;
  std::unordered_set<std::string> RemoteIps;
  int64_t EntryCount = 0;
  std::string Key;  // the log's name
  Time Start, End;

  // Starts a new minute for the log named key.
  void Init(std::string_view key, Time start, Time end);
  // Scans one file from its end; a failure goes to logFileError.
  void Update(const std::string& path);
  // Sends the eleven figures stamped at; false (nothing sent) without lines.
  bool Finish(Time at);
};

}  // namespace qv
