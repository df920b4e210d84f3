// The hand-written matcher against RE2 on random lines: the same verdict and
// every group at the same place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "accesslog/line_parser.h"

namespace {

// True only when both views start at the same address and have the same length, so equal text
// found at another offset still fails.
bool samePlace(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<qv::AccessLogFields> fast = qv::matchAccessLog(line);
  std::optional<qv::AccessLogFields> ref = qv::matchAccessLogRegex(line);
  // Both matchers must agree on whether the line matches at all; any disagreement ends the run.
  if (fast.has_value() != ref.has_value()) abort();
  if (!ref) return 0;
  // Here fast holds a value, since both verdicts are equal and ref is set.
  const qv::AccessLogFields& f = *fast;
  const qv::AccessLogFields& r = *ref;
  if (!samePlace(f.remoteHost, r.remoteHost) || !samePlace(f.user, r.user) ||
      !samePlace(f.time, r.time) || !samePlace(f.request, r.request) ||
      !samePlace(f.status, r.status) || !samePlace(f.bytes, r.bytes) ||
      !samePlace(f.referrer, r.referrer) || !samePlace(f.userAgent, r.userAgent))
    abort();
  return 0;
}
