// The metric datagram: one sample per UDP datagram, in the agent's own layout:
// type byte, source and metric each behind a one-byte length, whole seconds
// (int64 LE), value (IEEE 754 double LE).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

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

  // The datagram bytes. Names longer than kMaxNameBytes are not representable:
  // callers check fitsDatagram() first.
  std::vector<uint8_t> toBytes() const;
  Error SendUsing(const Sender& sender) const;
};

void appendString(std::vector<uint8_t>& buf, std::string_view text);
void appendTime(std::vector<uint8_t>& buf, Time at);
void appendDouble(std::vector<uint8_t>& buf, double value);

// Whole seconds since the epoch, rounded towards the earlier second.
int64_t unixSeconds(Time at);

}  // namespace qv
