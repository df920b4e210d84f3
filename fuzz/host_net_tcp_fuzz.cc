// parseTcpTable on random tables: no group total is negative, and every
// socket line (four fields or more, the first two bytes or more ending in
// ":") is either counted once or logged once, as its state decides.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_helpers.h"
#include "host/net_tcp.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string>& log = qv::fuzz::capturedLog();
  log.clear();
  qv::LineSource lines(text);
  qv::TcpTotals t = qv::parseTcpTable(lines, "/fuzz/net/tcp");
  if (t.listening < 0 || t.starting < 0 || t.established < 0 || t.ending < 0) abort();

  int64_t counted = 0, logged = 0;
  qv::LineSource again(text);
  std::string_view line;
  while (again.next(line)) {
    std::vector<std::string_view> f = qv::fuzz::blankFields(line);
    if (f.size() < 4 || f[0].size() < 2 || f[0].back() != ':') continue;
    int64_t state;
    bool known = qv::parseHexInt64(f[3], state) && state >= 1 && state <= 11;
    (known ? counted : logged)++;
  }
  if (t.listening + t.starting + t.established + t.ending != counted) abort();
  if (int64_t(log.size()) != logged) abort();
  for (const std::string& l : log)
    if (!qv::fuzz::startsWith(l, "error parsing line in /fuzz/net/tcp: ") &&
        !(qv::fuzz::startsWith(l, "bad tcp state ") && l.ends_with(" in /fuzz/net/tcp")))
      abort();
  return 0;
}
