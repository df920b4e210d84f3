// reportCpuLines on random /proc/stat texts, its samples caught from the
// debug line each one leaves in the log (the sender's lookup fails at once,
// so nothing leaves the process): every sample is a field of an aggregate
// "cpu" line, in the order and grouping that line's field count allows.
#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_helpers.h"
#include "host/stat.h"
#include "runtime/sender.h"
#include "runtime/settings.h"
#include "base/text.h"

namespace {

struct Sample {
  std::string metric;
  double value;
  bool operator==(const Sample&) const = default;
};

int noLookup(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
  return EAI_NONAME;
}

double ticks(std::string_view s, bool& ok) {
  int64_t n;
  ok = qv::parseInt64(s, n);
  return ok ? double(n) : 0;
}

// The samples one aggregate line must give, its ticks taken as seconds.
void expectLine(const std::vector<std::string_view>& f, std::vector<Sample>& want) {
  if (f.size() < 5) return;
  const std::pair<const char*, size_t> single[] = {{"sys.cpu.user", 1},   {"sys.cpu.sys", 3},
                                                   {"sys.cpu.idle", 4},   {"sys.cpu.iowait", 5},
                                                   {"sys.cpu.steal", 8}};
  for (size_t i = 0; i < (f.size() < 9 ? 3 : 5); i++) {
    bool ok;
    double v = ticks(f[single[i].second], ok);
    if (ok) want.push_back({single[i].first, v});
  }
  if (f.size() < 9) return;
  bool ok;
  want.push_back({"sys.cpu.other", ticks(f[2], ok) + ticks(f[6], ok) + ticks(f[7], ok)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool setUp = (qv::setLookupForTest(noLookup), qv::debugMode = true,
                       qv::secondsPerTick = 1, qv::agentName = "fuzz", true);
  (void)setUp;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string>& log = qv::fuzz::capturedLog();
  log.clear();
  qv::LineSource lines(text);
  qv::reportCpuLines(lines, qv::Time(std::chrono::seconds(1620194100)));

  std::vector<Sample> got;
  for (const std::string& l : log) {
    // "<seconds> @ <metric> = <value>"; the value of whole ticks prints exactly.
    char metric[64];
    int used = 0;
    if (sscanf(l.c_str(), "1620194100 @ %63s = %*f%n", metric, &used) == 1 && used > 0) {
      got.push_back({metric, strtod(l.c_str() + l.find(" = ") + 3, nullptr)});
    } else if (!qv::fuzz::startsWith(l, "sendUdp: udp error: ") &&
               !qv::fuzz::startsWith(l, "error converting cpu field [")) {
      abort();
    }
  }

  std::vector<Sample> want;
  qv::LineSource again(text);
  std::string_view line;
  while (again.next(line)) {
    std::vector<std::string_view> f = qv::fuzz::blankFields(line);
    if (!f.empty() && f[0] == "cpu") expectLine(f, want);
  }
  if (got != want) abort();
  return 0;
}
