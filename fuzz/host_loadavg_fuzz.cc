// parseLoadavg on random file contents: it accepts exactly the texts of five
// blank-separated fields, and the figure it hands back is the first of them,
// a view into the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_helpers.h"
#include "host/loadavg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  std::string_view oneMinute;
  bool ok = qv::parseLoadavg(content, oneMinute);
  std::vector<std::string_view> f = qv::fuzz::blankFields(content);
  if (ok != (f.size() == 5)) abort();
  if (ok && (oneMinute.data() != f[0].data() || oneMinute.size() != f[0].size())) abort();
  return 0;
}
