// The hand-written form of accessLogRegex,
//   ^(.+) - (\S+) \[([^\]]+)] "([^"]*)" (\S+) (\S+) "([^"]*)" "([^"]*)"
// in RE2's Latin-1 semantics: '.' is any byte but '\n'; \S any byte but
// '\t', '\n', '\f', '\r' and ' '; [^"] and [^\]] any other byte, '\n' too.
//
// Everything after group 1 is deterministic: each group is the longest run of
// its class and is followed by a byte outside that class, so a shorter run
// could never be followed by the required delimiter. Given where group 1 ends
// the rest matches in one way or not at all, and leftmost-first with a greedy
// group 1 picks the latest end for which the rest matches. The ends are tried
// from the right; the searches they share are remembered so that the whole
// match stays linear in the line.
//
// Most lines take a shorter way: the match at their first " - " is checked,
// and a count of quotes shows that no later " - " can do better.
#include <cstddef>
#include <cstdint>
#include <optional>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "accesslog/line_parser.h"

namespace qv {
namespace {

constexpr size_t kNone = ~size_t(0);

// The scans are short and many per line; a call for each costs more than
// the scan.
#define QV_INLINE inline __attribute__((always_inline))

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

#ifdef __SSE2__
__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

unsigned maskOf(__m128i v, char c) {
  return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}

// Bit i set where byte i is a \s byte.
unsigned spaceMask(__m128i v) {
  // '\t' '\n' '\f' '\r' are 9 to 13 without 11: (v - 9) as unsigned <= 4.
  __m128i low = _mm_sub_epi8(v, _mm_set1_epi8(9));
  __m128i inRange = _mm_cmpeq_epi8(_mm_min_epu8(low, _mm_set1_epi8(4)), low);
  __m128i notVt = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(11)), inRange);
  return unsigned(_mm_movemask_epi8(_mm_or_si128(notVt, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))));
}
#endif

// Searches that read the line's bytes, sixteen at a time where the processor
// allows; a chunk may reach past the end of the range searched but never past
// the end of the line.
class ScannedLine {
 public:
  explicit ScannedLine(std::string_view line) : p_(line.data()), n_(line.size()) {}

  size_t quote(size_t from, size_t to) const { return scan(from, to, Byte{'"'}); }
  size_t bracket(size_t from, size_t to) const { return scan(from, to, Byte{']'}); }
  // First index in [from, to) holding c, or kNone.
  size_t find(size_t from, size_t to, char c) const { return scan(from, to, Byte{c}); }
  // First index in [from, to) holding a \s byte, or kNone.
  size_t space(size_t from, size_t to) const { return scan(from, to, Space{}); }

  // The dash of the first " - " whose dash lies in [from, to), from >= 2 and
  // to < n, or kNone.
  size_t firstSeparatorDash(size_t from, size_t to) const {
    size_t d = from;
#ifdef __SSE2__
    for (; d < to && d + 16 <= n_; d += 16) {
      for (unsigned m = maskOf(load16(p_ + d), '-'); m; m &= m - 1) {
        size_t at = d + size_t(__builtin_ctz(m));
        if (at >= to) return kNone;
        if (p_[at - 1] == ' ' && p_[at + 1] == ' ') return at;
      }
    }
#endif
    for (; d < to; d++)
      if (p_[d] == '-' && p_[d - 1] == ' ' && p_[d + 1] == ' ') return d;
    return kNone;
  }

  // The dash of the last " - " whose dash lies in [2, to), or kNone.
  size_t separatorDash(size_t to) const {
    size_t hi = to;
#ifdef __SSE2__
    for (; hi >= 2 + 16; hi -= 16) {
      size_t b = hi - 16;
      for (unsigned m = maskOf(load16(p_ + b), '-'); m; m &= ~(1u << (31 - __builtin_clz(m)))) {
        size_t d = b + 31 - size_t(__builtin_clz(m));
        if (p_[d - 1] == ' ' && p_[d + 1] == ' ') return d;
      }
    }
#endif
    for (size_t d = hi; d-- > 2;)
      if (p_[d] == '-' && p_[d - 1] == ' ' && p_[d + 1] == ' ') return d;
    return kNone;
  }

 private:
  struct Byte {
    char c;
    bool test(char b) const { return b == c; }
#ifdef __SSE2__
    unsigned mask(__m128i v) const { return maskOf(v, c); }
#endif
  };
  struct Space {
    bool test(char b) const { return isSpace(b); }
#ifdef __SSE2__
    unsigned mask(__m128i v) const { return spaceMask(v); }
#endif
  };

  // First index in [from, to) whose byte is of the class, or kNone. The
  // bytes at the end of the line are read as its last sixteen, shifted.
  template <class Class>
  QV_INLINE size_t scan(size_t from, size_t to, Class cls) const {
#ifdef __SSE2__
    if (n_ >= 16) {
      size_t i = from;
      for (; i + 16 <= n_; i += 16) {
        if (i >= to) return kNone;
        if (unsigned m = cls.mask(load16(p_ + i))) return within(i + size_t(__builtin_ctz(m)), to);
      }
      if (i >= to) return kNone;
      unsigned m = cls.mask(load16(p_ + n_ - 16)) >> (16 - (n_ - i));
      return m ? within(i + size_t(__builtin_ctz(m)), to) : kNone;
    }
#endif
    for (size_t i = from; i < to; i++)
      if (cls.test(p_[i])) return i;
    return kNone;
  }

  static size_t within(size_t hit, size_t to) { return hit < to ? hit : kNone; }
  const char* p_;
  size_t n_;
};

// Where the groups after group 1 end; each starts a fixed distance after the
// end before it (or after q, the ']' that closes the time).
struct Ends {
  size_t user = 0, q = 0, request = 0, status = 0, bytes = 0, referrer = 0, agent = 0;
};

class Matcher {
 public:
  explicit Matcher(std::string_view line) : line_(line), p_(line.data()), n_(line.size()) {}

  // Groups 2 to 8 for group 1 ending at e (" - " starts at e); their ends
  // are then in ends().
  bool matchAfterHost(size_t e) {
    size_t s = e + 3;
    size_t sp = spaceFrom(s);
    if (sp == s || sp + 1 >= n_ || p_[sp] != ' ' || p_[sp + 1] != '[') return false;
    size_t t = sp + 2;
    size_t q = bracketFrom(t);
    if (q == t || q >= n_) return false;
    if (q != tailAt_) {
      tailAt_ = q;
      tailOk_ = matchFromBracket(q, tail_);
    }
    tail_.user = sp;
    return tailOk_;
  }
  const Ends& ends() const { return tail_; }

 private:
  // The first \s byte at or after s. Calls come with s decreasing, so only
  // the bytes before the previous start are new.
  size_t spaceFrom(size_t s) {
    if (s < spaceStart_) {
      size_t hit = line_.space(s, spaceStart_);
      if (hit != kNone) spaceHit_ = hit;
      spaceStart_ = s;
    }
    return spaceHit_;
  }

  // The first ']' at or after t, searched the same way.
  size_t bracketFrom(size_t t) {
    if (t < bracketStart_) {
      size_t hit = line_.bracket(t, bracketStart_);
      if (hit != kNone) bracketHit_ = hit;
      bracketStart_ = t;
    }
    return bracketHit_;
  }

  // `] "([^"]*)" (\S+) (\S+) "([^"]*)" "([^"]*)"` from the ']' at q.
  bool matchFromBracket(size_t q, Ends& f) const {
    f.q = q;
    if (!at(q + 1, ' ') || !at(q + 2, '"')) return false;
    f.request = line_.quote(q + 3, n_);
    if (f.request == kNone || !at(f.request + 1, ' ')) return false;
    size_t status = f.request + 2;
    f.status = line_.space(status, n_);
    if (f.status == kNone || f.status == status || p_[f.status] != ' ') return false;
    size_t bytes = f.status + 1;
    f.bytes = line_.space(bytes, n_);
    if (f.bytes == kNone || f.bytes == bytes || p_[f.bytes] != ' ' || !at(f.bytes + 1, '"'))
      return false;
    f.referrer = line_.quote(f.bytes + 2, n_);
    if (f.referrer == kNone || !at(f.referrer + 1, ' ') || !at(f.referrer + 2, '"')) return false;
    f.agent = line_.quote(f.referrer + 3, n_);
    return f.agent != kNone;
  }

  bool at(size_t i, char c) const { return i < n_ && p_[i] == c; }

  ScannedLine line_;
  const char* p_;
  size_t n_;
  size_t spaceStart_ = n_, spaceHit_ = n_;
  size_t bracketStart_ = n_, bracketHit_ = n_;
  size_t tailAt_ = kNone;
  bool tailOk_ = false;
  Ends tail_;  // for the ']' at tailAt_, when tailOk_
};

AccessLogFields fieldsOf(const char* p, size_t e, const Ends& x) {
  auto view = [p](size_t from, size_t end) { return std::string_view(p + from, end - from); };
  return AccessLogFields{view(0, e),
                         view(e + 3, x.user),
                         view(x.user + 2, x.q),
                         view(x.q + 3, x.request),
                         view(x.request + 2, x.status),
                         view(x.status + 1, x.bytes),
                         view(x.bytes + 2, x.referrer),
                         view(x.referrer + 3, x.agent)};
}

// The general way: every " - " from the right until the rest matches behind
// one that has no '\n' before it.
std::optional<AccessLogFields> matchFromTheRight(std::string_view line) {
  const char* p = line.data();
  ScannedLine bytes(line);
  Matcher m(line);
  // The dash of " - " at d: group 1 is [0, d - 1), at least one byte, and the
  // blank after the dash lies within the line.
  size_t to = line.size() - 1;
  while (true) {
    size_t d = bytes.separatorDash(to);
    if (d == kNone) return std::nullopt;
    to = d;
    if (!m.matchAfterHost(d - 1)) continue;
    size_t nl = bytes.find(0, d - 1, '\n');
    if (nl == kNone) return fieldsOf(p, d - 1, m.ends());
    to = nl;  // only a separator before the newline can end group 1
  }
}

// The last six quotes of a line, found from its end 64 bytes at a time; a
// line of fewer than six has count < 6. Lines of at least 16 bytes.
struct LastQuotes {
  size_t at[6];  // in line order once count is 6
  size_t count = 0;

  explicit LastQuotes(std::string_view line) : p_(line.data()), n_(line.size()) {
    for (size_t end = n_; end > 0 && count < 6;) {
      size_t base = end >= 64 ? end - 64 : 0;
      uint64_t bits = word(base);
      if (end - base < 64) bits &= (uint64_t(1) << (end - base)) - 1;
      for (; bits && count < 6; count++) {
        unsigned top = 63 - unsigned(__builtin_clzll(bits));
        at[5 - count] = base + top;
        bits &= ~(uint64_t(1) << top);
      }
      end = base;
    }
  }

 private:
  // Bit i for a quote at base + i, for the bytes of the line among the 64.
  uint64_t word(size_t base) const {
    uint64_t w = 0;
#ifdef __SSE2__
    if (base + 64 <= n_) {
      const char* b = p_ + base;
      return uint64_t(maskOf(load16(b), '"')) | uint64_t(maskOf(load16(b + 16), '"')) << 16 |
             uint64_t(maskOf(load16(b + 32), '"')) << 32 | uint64_t(maskOf(load16(b + 48), '"')) << 48;
    }
    for (size_t c = 0; c < 4 && base + 16 * c < n_; c++) {
      size_t at = base + 16 * c;
      unsigned m = at + 16 <= n_ ? maskOf(load16(p_ + at), '"')
                                 : maskOf(load16(p_ + n_ - 16), '"') >> (at + 16 - n_);
      w |= uint64_t(m) << (16 * c);
    }
#else
    for (size_t i = base; i < base + 64 && i < n_; i++)
      if (p_[i] == '"') w |= uint64_t(1) << (i - base);
#endif
    return w;
  }

  const char* p_;
  size_t n_;
};

enum class Verdict { kNoMatch, kMatch, kUnsure };

// The usual line is matched from its quotes. What follows group 1 holds six
// quotes, so a line with fewer cannot match. In the usual line nothing after
// the user agent holds a quote, and the sixth quote from the end, r, opens
// the request: the match at the first " - " is checked against the last six
// quotes, which it must use in order, since each quoted group ends at the
// first quote. A later " - " whose dash lies after r would be left only five
// quotes, so it cannot end group 1; those between the first and r are tried.
// Anything else is left unsure, for the general way.
Verdict matchUsualLine(std::string_view line, AccessLogFields& out) {
  const char* p = line.data();
  size_t n = line.size();
  if (n < 16) return Verdict::kNoMatch;  // a match takes at least 22 bytes
  LastQuotes quotes(line);
  if (quotes.count < 6) return Verdict::kNoMatch;
  const size_t* last = quotes.at;
  size_t r = last[0], reqEnd = last[1], refOpen = last[2], refEnd = last[3], agentOpen = last[4],
         agentEnd = last[5];
  ScannedLine bytes(line);
  // `" (\S+) (\S+) "` between the request and the referrer, which hold no
  // quote, and `" "` between the referrer and the user agent.
  if (p[reqEnd + 1] != ' ' || agentOpen != refEnd + 2 || p[refEnd + 1] != ' ' || p[refOpen - 1] != ' ')
    return Verdict::kUnsure;
  size_t status = reqEnd + 2, statusEnd = bytes.space(status, refOpen - 1);
  if (statusEnd == kNone || statusEnd == status || p[statusEnd] != ' ' ||
      statusEnd + 1 >= refOpen - 1 || bytes.space(statusEnd + 1, refOpen - 1) != kNone)
    return Verdict::kUnsure;
  // `^(.+) - (\S+) \[([^\]]+)] "` up to r, from the first " - ".
  if (r < 2 || p[r - 1] != ' ' || p[r - 2] != ']') return Verdict::kUnsure;
  size_t q = r - 2;
  size_t d0 = bytes.firstSeparatorDash(2, q);
  if (d0 == kNone) return Verdict::kUnsure;
  size_t s = d0 + 2, sp = bytes.space(s, q);
  if (sp == kNone || sp == s || p[sp] != ' ' || p[sp + 1] != '[' || sp + 2 >= q ||
      bytes.bracket(sp + 2, q) != kNone || bytes.find(0, d0 - 1, '\n') != kNone)
    return Verdict::kUnsure;
  // The " - " between the first and r, from the right.
  Matcher later(line);
  for (size_t to = r;;) {
    size_t d = bytes.separatorDash(to);
    if (d == kNone || d <= d0) break;
    if (later.matchAfterHost(d - 1)) return Verdict::kUnsure;
    to = d;
  }
  auto view = [p](size_t from, size_t end) { return std::string_view(p + from, end - from); };
  out = AccessLogFields{view(0, d0 - 1),        view(s, sp),
                        view(sp + 2, q),        view(r + 1, reqEnd),
                        view(status, statusEnd), view(statusEnd + 1, refOpen - 1),
                        view(refOpen + 1, refEnd), view(agentOpen + 1, agentEnd)};
  return Verdict::kMatch;
}

}  // namespace

std::optional<AccessLogFields> matchAccessLog(std::string_view line) {
  AccessLogFields fields;
  switch (matchUsualLine(line, fields)) {
    case Verdict::kMatch: return fields;
    case Verdict::kNoMatch: return std::nullopt;
    case Verdict::kUnsure: break;
  }
  return matchFromTheRight(line);
}

}  // namespace qv
