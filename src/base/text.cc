/*
 * Trims and parses text byte by byte on string_views. trimSpace walks forward over ASCII blanks
 * and decoded UTF-8 white space, then backward from the end through spaceBefore; both rely on
 * decodeAt, which rejects malformed sequences so they stop the trim. parseInt64 and parseHexInt64
 * share one digit loop, and parseFloat64 screens the text before handing a NUL-terminated copy to
 * strtod. format and hostPort build strings through vsnprintf.
 */
#include "base/text.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv {
namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the UTF-8 sequence that starts at s[i]; returns its length, or 0
// when the bytes there are not valid UTF-8.
size_t decodeAt(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = s[i];
  size_t n;
  if (c < 0x80) { cp = c; return 1; }
  // Lead bytes 0x80 to 0xC1 and above 0xF4 never start a valid sequence: 0xC0 and 0xC1 could only
  // begin overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past 0x10FFFF are refused; for example E0 80 80 decodes
  // to 0, below 0x800, and yields length 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Length of the white-space character ending at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  unsigned char last = s[end - 1];
  if (last < 0x80) return isAsciiSpace(last) ? 1 : 0;
  // Tries the 2-, 3- and 4-byte sequence ending at end; the first length that decodes to exactly
  // that many bytes decides whether it is white space.
  for (size_t n = 2; n <= 4 && n <= end; n++) {
    uint32_t cp;
    if (decodeAt(s, end - n, cp) == n) return isUnicodeSpace(cp) ? n : 0;
  }
  return 0;
}

void setErr(std::string* err, std::string_view s, const char* why) {
  if (err) {
    err->assign("parsing \"").append(s).append("\": ").append(why);
  }
}

bool parseIntBase(std::string_view s, int base, int64_t& out, std::string* err) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) { neg = s[i] == '-'; i++; }
  if (i == s.size()) { setErr(err, s, "invalid syntax"); return false; }
  // A negative value may reach one past INT64_MAX, so "-9223372036854775808" parses while its
  // positive form overflows.
  uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); i++) {
    unsigned char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else { setErr(err, s, "invalid syntax"); return false; }
    if (!overflow) {
      // Equals testing v * base + d > limit without overflowing uint64; scanning goes on, so a
      // later bad character still reports invalid syntax rather than out of range.
      if (v > (limit - d) / base) overflow = true;
      else v = v * base + d;
    }
  }
  if (overflow) { setErr(err, s, "value out of range"); return false; }
  // 0 - v is taken modulo 2^64, so v = 2^63 becomes INT64_MIN.
  out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    unsigned char c = s[b];
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      b++;
      continue;
    }
    uint32_t cp;
    size_t n = decodeAt(s, b, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = spaceBefore(s.substr(0, e), e);
    // Stops before the back trim would reach into the part already trimmed from the front.
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool parseInt64(std::string_view s, int64_t& out, std::string* err) {
  return parseIntBase(s, 10, out, err);
}

bool parseHexInt64(std::string_view s, int64_t& out, std::string* err) {
  return parseIntBase(s, 16, out, err);
}

bool parseFloat64(std::string_view s, double& out, std::string* err) {
  // strtod skips leading blanks and accepts "nan(...)"; neither is a number here.
  if (s.empty() || isAsciiSpace(s[0]) || s.find('(') != std::string_view::npos ||
      s.size() > 4096) {
    setErr(err, s, "invalid syntax");
    return false;
  }
  char buf[4097];
  memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  char* end = nullptr;
  errno = 0;
  double v = strtod(buf, &end);
  if (end != buf + s.size()) {
    setErr(err, s, "invalid syntax");
    return false;
  }
  // Underflow can also set ERANGE but returns a finite value, which is accepted.
  if (errno == ERANGE && std::isinf(v)) {
    setErr(err, s, "value out of range");
    return false;
  }
  out = v;
  return true;
}

std::string format(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  if (size_t(n) < sizeof small) return std::string(small, n);
  std::string out(n, '\0');
  va_start(ap, fmt);
  vsnprintf(out.data(), n + 1, fmt, ap);
  va_end(ap);
  return out;
}

std::string hostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return format("[%s]:%lld", host.c_str(), (long long)port);
  return format("%s:%lld", host.c_str(), (long long)port);
}

}  // namespace qv
