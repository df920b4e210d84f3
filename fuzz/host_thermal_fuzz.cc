// parseTemp and zoneName on random texts. A temperature reads the same with
// blanks around it, and a text with a blank inside is none. zoneName drops
// whole "thermal_" pieces only, and a "thermal_" put in front is dropped too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/thermal.h"
#include "base/text.h"

namespace {

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  double celsius = 0, padded = 0;
  bool ok = qv::parseTemp(text, celsius);
  if (ok != qv::parseTemp(" \t" + text + " \n", padded)) abort();
  if (ok && !same(celsius, padded)) abort();
  if (ok && qv::trimSpace(text).find_first_of(" \t\n\v\f\r") != std::string_view::npos) abort();

  std::string zone = qv::zoneName(text);
  if (zone.size() > text.size() || (text.size() - zone.size()) % 8 != 0) abort();
  if (text.find("thermal_") == std::string::npos && zone != text) abort();
  if (qv::zoneName("thermal_" + text) != zone) abort();
  return 0;
}
