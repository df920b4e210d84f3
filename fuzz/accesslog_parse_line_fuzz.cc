// parseLine on random lines: never reads outside the line, agrees with the
// same test done over RE2's groups, and its time cache changes nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "accesslog/line_parser.h"

namespace {

using namespace std::chrono_literals;

bool same(const qv::ParsedLine& a, const qv::ParsedLine& b) {
  return a.counted == b.counted && a.stop == b.stop &&
         (!a.counted || (a.remoteHost.data() == b.remoteHost.data() &&
                         a.remoteHost.size() == b.remoteHost.size() && a.status == b.status &&
                         a.bytes == b.bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte moves the window by whole minutes around 2021-05-05 05:55
  // UTC, so that lines of the seeds fall before, inside and after it.
  qv::Time start = qv::Time(1620194100s) + std::chrono::minutes(int(data[0] % 5) - 2);
  qv::Time end = start + 60s;
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  qv::Window window = qv::Window::of(start, end);

  static qv::TimeCache lasting;  // holds the text of earlier inputs
  qv::TimeCache fresh;
  qv::ParsedLine a = qv::parseLine(line, window, lasting);
  qv::ParsedLine b = qv::parseLine(line, start, end);
  if (!same(a, b) || (a.counted && a.stop)) abort();
  if (a.counted && (a.remoteHost.data() < line.data() ||
                    a.remoteHost.data() + a.remoteHost.size() > line.data() + line.size()))
    abort();

  std::optional<qv::AccessLogFields> ref = qv::matchAccessLogRegex(line);
  qv::ParsedLine c = ref ? qv::parseFields(*ref, window, fresh) : qv::ParsedLine{};
  if (!same(a, c)) abort();
  return 0;
}
