// parseIntfLine on random /proc/net/dev lines: it takes exactly the lines of
// at least 13 fields whose first is two bytes or more ending in ":", names
// the interface by that field without its colons, and hands back fields 1-4
// and 9-12 of the line itself as the counters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_helpers.h"
#include "host/net_dev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  qv::IntfLine intf;
  bool ok = qv::parseIntfLine(line, intf);
  std::vector<std::string_view> f = qv::fuzz::blankFields(line);
  bool want = f.size() >= 13 && f[0].size() >= 2 && f[0].back() == ':';
  if (ok != want) abort();
  if (!ok) return 0;
  std::string name;
  for (char c : f[0])
    if (c != ':') name += c;
  if (intf.name != name) abort();
  const size_t fields[] = {1, 2, 3, 4, 9, 10, 11, 12};
  for (size_t i = 0; i < 8; i++) {
    std::string_view c = intf.counters[i];
    if (c.data() != f[fields[i]].data() || c.size() != f[fields[i]].size()) abort();
  }
  return 0;
}
