/*
 * Encodes one metric sample as the bytes of a UDP datagram and sends it through the Sender. Each
 * name goes behind a single length byte, so toBytes refuses any name longer than kMaxNameBytes
 * before writing anything, instead of cutting it.
 */
#include "runtime/datagram.h"

#include <cstring>

#include "runtime/sender.h"

namespace qv {
namespace {

// Lowest byte first, so 0x0102 is written as 02 01 00 00 00 00 00 00.
void appendLE64(std::vector<uint8_t>& buf, uint64_t v) {
  for (int i = 0; i < 8; i++) buf.push_back(uint8_t(v >> (8 * i)));
}

// A name is refused whole: cutting it could merge two metrics into one name.
bool fits(const char* what, const std::string& name, Error* err) {
  if (name.size() <= kMaxNameBytes) return true;
  if (err) {
    *err = Error::of(std::string(what) + " [" + name + "] is " + std::to_string(name.size()) +
                     " bytes, more than " + std::to_string(kMaxNameBytes));
  }
  return false;
}

}  // namespace

int64_t unixSeconds(Time at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

void appendString(std::vector<uint8_t>& buf, std::string_view text) {
  // The length byte keeps only the low 8 bits, so callers must first check the size with fits.
  buf.push_back(uint8_t(text.size()));
  buf.insert(buf.end(), text.begin(), text.end());
}

// A time before the epoch is negative and is written as its two's-complement bytes.
void appendTime(std::vector<uint8_t>& buf, Time at) { appendLE64(buf, uint64_t(unixSeconds(at))); }

void appendDouble(std::vector<uint8_t>& buf, double value) {
  uint64_t bits;
  // The double's bit pattern is copied as it stands, with no conversion.
  memcpy(&bits, &value, sizeof bits);
  appendLE64(buf, bits);
}

std::vector<uint8_t> StoreMetricRequest::toBytes(Error* err) const {
  if (err) *err = {};
  if (!fits("source", Source, err) || !fits("metric", Metric, err)) return {};
  std::vector<uint8_t> buf;
  // 19 is the fixed part: 1 type byte, 2 length bytes, 8 time bytes and 8 value bytes.
  buf.reserve(19 + Source.size() + Metric.size());
  // SubType 0 gives 'C'; any other value gives 'D'.
  buf.push_back(SubType == 0 ? 'C' : 'D');
  appendString(buf, Source);
  appendString(buf, Metric);
  appendTime(buf, At);
  appendDouble(buf, Value);
  return buf;
}

Error StoreMetricRequest::SendUsing(const Sender& sender) const {
  Error err;
  std::vector<uint8_t> bytes = toBytes(&err);
  if (err) return err;
  return sender.sendUdp(bytes);
}

}  // namespace qv
