// parseDiskLine on random /proc/diskstats lines, with the default disk
// whitelist: a disk it takes has a name that is the line's third field, is
// no partition unless whitelisted, and did a read or a write; every counter
// is 0, a bound, or the integer of the field it stands for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fuzz_helpers.h"
#include "host/diskstats.h"
#include "runtime/settings.h"
#include "base/text.h"

namespace {

bool fromField(int64_t got, std::string_view field) {
  int64_t v;
  if (qv::parseInt64(field, v)) return got == v;
  return got == 0 || got == INT64_MIN || got == INT64_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool setUp =
      (qv::diskWhitelist = std::make_unique<RE2>("^(mmcblk[0-9]+|xvda[0-9]+)$"), true);
  (void)setUp;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  qv::DiskCounters d;
  bool used = qv::parseDiskLine(line, d);
  std::vector<std::string_view> f = qv::fuzz::blankFields(line);
  if (f.size() < 14) {
    if (used) abort();
    return 0;
  }
  if (!used) return 0;
  if (d.name.data() != f[2].data() || d.name.size() != f[2].size()) abort();
  if (d.name.size() > 1 && d.name.back() >= '0' && d.name.back() <= '9' &&
      !RE2::PartialMatch(d.name, *qv::diskWhitelist))
    abort();
  if (d.reads < 1 && d.writes < 1) abort();
  if (!fromField(d.reads, f[3]) || !fromField(d.sectorsRead, f[5]) ||
      !fromField(d.writes, f[7]) || !fromField(d.sectorsWritten, f[9]))
    abort();
  return 0;
}
