// decodeMountPoint and parseMtab on random texts. A decoded mount point never
// holds "\040" and is the field with each "\040" found left to right turned
// into one blank. parseMtab gives, in order, the second field of every line
// whose device is under "/dev/" or holds ":/" and that the blacklist does not
// match: written back with "\040" for each blank, exactly those fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_helpers.h"
#include "host/mounts.h"
#include "runtime/settings.h"

namespace {

size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size()))
    n++;
  return n;
}

std::string encodeBlanks(std::string_view s) {
  std::string out;
  for (char c : s) out += c == ' ' ? std::string_view("\\040") : std::string_view(&c, 1);
  return out;
}

void checkDecode(std::string_view field) {
  std::string got = qv::decodeMountPoint(field);
  size_t decoded = count(field, "\\040");
  if (got.find("\\040") != std::string::npos || got.size() != field.size() - 3 * decoded ||
      count(got, " ") != count(field, " ") + decoded)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool setUp = (qv::fsBlacklist = std::make_unique<RE2>("boot"), true);
  (void)setUp;
  std::string text(reinterpret_cast<const char*>(data), size);
  checkDecode(text);

  qv::LineSource lines(text);
  std::vector<std::string> got;
  qv::parseMtab(lines, got);

  // The fields, still encoded, of the lines that must come back; "boot"
  // overlaps no "\040", so the blacklist sees it in either form.
  std::vector<std::string_view> want;
  qv::LineSource again(text);
  std::string_view line;
  while (again.next(line)) {
    std::vector<std::string_view> f = qv::fuzz::blankFields(line);
    if (f.size() < 2 || f[1].find("boot") != std::string_view::npos) continue;
    if ((f[0].size() > 5 && qv::fuzz::startsWith(f[0], "/dev/")) ||
        f[0].find(":/") != std::string_view::npos) {
      checkDecode(f[1]);
      want.push_back(f[1]);
    }
  }
  if (got.size() != want.size()) abort();
  for (size_t i = 0; i < got.size(); i++)
    if (encodeBlanks(got[i]) != want[i]) abort();
  return 0;
}
