// The metric datagram: one sample per UDP datagram, in the agent's own layout:
// type byte, source and metric each behind a one-byte length, whole seconds
// (int64 LE), value (IEEE 754 double LE).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

using Time = std::chrono::system_clock::time_point;

class Sender;

// The most bytes a source or metric name may have: its length is one byte.
inline constexpr size_t kMaxNameBytes = 255;

struct StoreMetricRequest {
  uint64_t SubType = 0;
  std::string Source;
  std::string Metric;
  Time At;
  double Value = 0;

  // The datagram bytes. A Source or Metric longer than kMaxNameBytes does
  // not fit its length byte: then nothing is encoded, the result is empty and
  // *err (when given) says which name, e.g. "metric [<name>] is 256 bytes,
  // more than 255".
  std::vector<uint8_t> toBytes(Error* err = nullptr) const;
  // toBytes, then sender.sendUdp; a request that cannot be encoded returns
  // the encoder's error and sends nothing.
  Error SendUsing(const Sender& sender) const;
};

void appendString(std::vector<uint8_t>& buf, std::string_view text);
void appendTime(std::vector<uint8_t>& buf, Time at);
void appendDouble(std::vector<uint8_t>& buf, double value);

// Whole seconds since the epoch, rounded towards the earlier second.
int64_t unixSeconds(Time at);

}  // namespace qv
