#include "host/fields.h"

namespace qv {
namespace {

// ASCII white space, as the kernel's tables are written; a table lookup
// because the TCP tables run to many thousands of lines.
struct BlankTable {
  bool blank[256] = {};
  constexpr BlankTable() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) blank[c] = true;
  }
};
constexpr BlankTable kBlanks;

inline bool isBlank(char c) { return kBlanks.blank[static_cast<unsigned char>(c)]; }

}  // namespace

size_t leadingFields(std::string_view line, std::span<std::string_view> out) {
  const char* p = line.data();
  size_t n = line.size(), i = 0, count = 0;
  while (count < out.size()) {
    while (i < n && isBlank(p[i])) i++;
    if (i == n) break;
    size_t start = i;
    while (i < n && !isBlank(p[i])) i++;
    out[count++] = std::string_view(p + start, i - start);
  }
  return count;
}

void addSeen(TextSet& set, std::string_view name) {
  if (set.find(name) == set.end()) set.emplace(name);
}

std::string_view metricName(std::string& buf, std::string_view prefix, std::string_view instance) {
  buf.assign(prefix).append(instance);
  return buf;
}

}  // namespace qv
