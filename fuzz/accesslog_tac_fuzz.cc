// Tac on random file contents around the block size: every complete line
// shorter than a block comes back whole, once, newest first, and a callback
// that stops is obeyed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "accesslog/tac.h"

namespace {

// The lines a reverse reader must hand over, worked out forwards.
std::vector<std::string_view> expectedLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = content.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    if (nl + 1 - start < size_t(qv::kTacBlockSize)) lines.push_back(content.substr(start, nl + 1 - start));
  }
  return {lines.rbegin(), lines.rend()};
}

// The input's own bytes with a filler spliced in: lines of one length, or
// one line without a newline, so that small inputs reach across blocks.
std::string makeContent(const uint8_t* data, size_t size) {
  size_t fill = (size_t(data[0]) | size_t(data[1]) << 8) * 3 % (3 * size_t(qv::kTacBlockSize) + 7);
  bool longLine = data[2] & 0x80;
  size_t lineLen = 1 + data[2] % 97;
  std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
  size_t split = rest.empty() ? 0 : data[3] % (rest.size() + 1);
  std::string filler;
  filler.reserve(fill);
  for (size_t i = 0; i < fill; i++) filler += !longLine && (i + 1) % lineLen == 0 ? '\n' : char('a' + i % 26);
  std::string content(rest.substr(0, split));
  content += filler;
  content += rest.substr(split);
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  std::string content = makeContent(data, size - 1);
  size_t stopAfter = data[size - 1];  // 0: never stop

  static int fd = memfd_create("tac", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, content.data(), content.size(), 0) != ssize_t(content.size()))
    abort();
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::vector<std::string_view> want = expectedLines(content);
  if (stopAfter && stopAfter < want.size()) want.resize(stopAfter);
  size_t got = 0;
  qv::Error err = qv::Tac(path.c_str(), [&](std::string_view line) {
    if (got >= want.size() || line != want[got]) abort();
    got++;
    return stopAfter == 0 || got < stopAfter;
  });
  if (err || got != want.size()) abort();
  return 0;
}
