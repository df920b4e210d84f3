#include "accesslog/line_parser.h"

#include "base/text.h"

namespace qv {
namespace {

// The strict signed decimal of parseInt64, without its division per digit:
// up to 18 digits cannot leave the 64-bit range.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.size() == 3) {  // nearly every status
    unsigned a = unsigned(uint8_t(s[0])) - '0', b = unsigned(uint8_t(s[1])) - '0',
             c = unsigned(uint8_t(s[2])) - '0';
    if (a <= 9 && b <= 9 && c <= 9) {
      out = int64_t(a * 100 + b * 10 + c);
      return true;
    }
  }
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  size_t digits = s.size() - i;
  if (digits == 0 || digits > 18) return parseInt64(s, out);
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    unsigned d = unsigned(static_cast<unsigned char>(s[i])) - '0';
    if (d > 9) return false;
    v = v * 10 + d;
  }
  out = s[0] == '-' ? -int64_t(v) : int64_t(v);
  return true;
}

}  // namespace

const RE2& accessLogRegex() {
  // Latin-1: a log line is bytes, and a byte that is not valid UTF-8 must not
  // keep a line from matching.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"re(^(.+) - (\S+) \[([^\]]+)] "([^"]*)" (\S+) (\S+) "([^"]*)" "([^"]*)")re",
                   opts);
  }();
  return *re;
}

std::optional<AccessLogFields> matchAccessLogRegex(std::string_view line) {
  re2::StringPiece g[9];
  if (!accessLogRegex().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                              RE2::UNANCHORED, g, 9))
    return std::nullopt;
  auto view = [](const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); };
  return AccessLogFields{view(g[1]), view(g[2]), view(g[3]), view(g[4]),
                         view(g[5]), view(g[6]), view(g[7]), view(g[8])};
}

ParsedLine parseFields(const AccessLogFields& fields, const Window& window, TimeCache& cache) {
  ParsedLine r;
  Instant at;
  if (!cache.parse(fields.time, at)) return r;
  // Lines come newest first: one older than the window ends the file's scan,
  // whatever else it holds.
  if (at < window.start) {
    r.stop = true;
    return r;
  }
  if (at >= window.end) return r;
  if (!parseDecimal(fields.status, r.status) || !parseDecimal(fields.bytes, r.bytes)) return r;
  r.remoteHost = fields.remoteHost;
  r.counted = true;
  return r;
}

ParsedLine parseLine(std::string_view line, const Window& window, TimeCache& cache) {
  std::optional<AccessLogFields> fields = matchAccessLog(line);
  if (!fields) return {};
  return parseFields(*fields, window, cache);
}

ParsedLine parseLine(std::string_view line, Time start, Time end) {
  TimeCache cache;
  return parseLine(line, Window::of(start, end), cache);
}

}  // namespace qv
