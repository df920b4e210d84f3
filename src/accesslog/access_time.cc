#include "accesslog/access_time.h"

#include <chrono>
#include <cstring>

namespace qv {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the time text; every step consumes what it accepts.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool literal(char c) {
    if (i >= s.size() || s[i] != c) return false;
    i++;
    return true;
  }
  // Between min and max digits, greedily.
  bool digits(size_t min, size_t max, int& out) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < max && isDigit(s[i])) v = v * 10 + (s[i++] - '0');
    out = v;
    return i - start >= min;
  }
  // The month abbreviation in any letter case: 1 to 12, 0 for none.
  int month() {
    static const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    if (s.size() - i < 3) return 0;
    // OR-ing 0x20 maps exactly the two cases of a letter onto the lower one.
    char a = char(s[i] | 0x20), b = char(s[i + 1] | 0x20), c = char(s[i + 2] | 0x20);
    for (int m = 0; m < 12; m++) {
      if (kMonths[3 * m] == a && kMonths[3 * m + 1] == b && kMonths[3 * m + 2] == c) {
        i += 3;
        return m + 1;
      }
    }
    return 0;
  }
  // ".digits" as nanoseconds; absent (0) when no digit follows the point.
  int32_t fraction() {
    if (i + 1 >= s.size() || s[i] != '.' || !isDigit(s[i + 1])) return 0;
    i++;
    int32_t ns = 0, scale = 100000000;
    for (; i < s.size() && isDigit(s[i]); i++) {
      ns += (s[i] - '0') * scale;
      scale /= 10;
    }
    return ns;
  }
};

uint64_t load8(const char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Equal texts of length n, without a library call for the usual 26 bytes:
// overlapping 8-byte words cover every byte.
bool sameText(const char* a, const char* b, size_t n) {
  if (n < 8 || n > 32) return memcmp(a, b, n) == 0;
  uint64_t diff = (load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8));
  if (n > 16) {
    size_t mid = n / 2 - 4;
    diff |= (load8(a + 8) ^ load8(b + 8)) | (load8(a + mid) ^ load8(b + mid)) |
            (load8(a + n - 16) ^ load8(b + n - 16));
  }
  return diff == 0;
}

bool isLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

Instant toInstant(Time t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return Instant{secs.count(), int32_t(ns.count())};
}

bool parseAccessTime(std::string_view text, Instant& out) {
  Cursor c{text};
  int day, mon, year, hour, min, sec, offH, offM;
  if (!c.digits(1, 2, day) || !c.literal('/') || !(mon = c.month()) || !c.literal('/') ||
      !c.digits(4, 4, year) || !c.literal(':') || !c.digits(1, 2, hour) || !c.literal(':') ||
      !c.digits(2, 2, min) || !c.literal(':') || !c.digits(2, 2, sec))
    return false;
  int32_t nsec = c.fraction();
  if (!c.literal(' ') || c.i >= text.size()) return false;
  char sign = text[c.i++];
  if ((sign != '+' && sign != '-') || !c.digits(2, 2, offH) || !c.digits(2, 2, offM) ||
      c.i != text.size())
    return false;
  if (day < 1 || day > daysInMonth(year, mon) || hour > 23 || min > 59 || sec > 59) return false;
  int64_t offset = int64_t(offH) * 3600 + offM * 60;
  int64_t local = daysFromCivil(year, mon, day) * 86400 + hour * 3600 + min * 60 + sec;
  out = Instant{sign == '+' ? local - offset : local + offset, nsec};
  return true;
}

bool TimeCache::parse(std::string_view text, Instant& out) {
  if (filled_ && text.size() == len_ && sameText(text.data(), text_, len_)) {
    if (ok_) out = at_;
    return ok_;
  }
  if (text.size() > kMaxText) return parseAccessTime(text, out);
  ok_ = parseAccessTime(text, at_);
  memcpy(text_, text.data(), text.size());
  len_ = text.size();
  filled_ = true;
  if (ok_) out = at_;
  return ok_;
}

}  // namespace qv
