#include "sourceinfo/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace qv {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i], or -1.
int32_t hex4(std::string_view s, size_t i) {
  if (i > s.size() || s.size() - i < 4) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; k++) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool highSurrogate(int32_t cp) { return cp >= 0xd800 && cp <= 0xdbff; }
bool lowSurrogate(int32_t cp) { return cp >= 0xdc00 && cp <= 0xdfff; }

// Whether a decimal number rounds to a finite double. The number is brought
// to digits and a power of ten first, the digits cut after enough of them to
// decide (a nonzero rest kept as one more digit), so that a number written
// with a million digits is judged in a few hundred bytes.
bool finiteNumber(std::string_view token) {
  // The point where rounding goes past the largest double, 2^1024 - 2^970,
  // has 309 digits: those after them decide nothing but whether the rest is
  // nonzero.
  constexpr size_t kDigitsKept = 320;
  std::string digits;  // the significand without leading zeros: 0.digits
  long exponent = 0;   // ... times ten to this
  bool restNonzero = false;
  size_t i = token.starts_with('-') ? 1 : 0;
  auto digit = [&](char c, bool integerPart) {
    if (digits.empty() && c == '0') {
      if (!integerPart) exponent--;
      return;
    }
    if (integerPart) exponent++;
    if (digits.size() < kDigitsKept) digits += c;
    else if (c != '0') restNonzero = true;
  };
  for (; i < token.size() && isDigit(token[i]); i++) digit(token[i], true);
  if (i < token.size() && token[i] == '.') {
    for (i++; i < token.size() && isDigit(token[i]); i++) digit(token[i], false);
  }
  if (digits.empty()) return true;  // zero
  if (i < token.size()) {           // the exponent: 'e', a sign, digits
    i++;
    bool negative = token[i] == '-';
    if (token[i] == '-' || token[i] == '+') i++;
    long e = 0;
    for (; i < token.size(); i++) e = std::min(e * 10 + (token[i] - '0'), 1000000000L);
    exponent += negative ? -e : e;
  }
  if (exponent > 400) return false;
  if (exponent < -400) return true;  // below the smallest double: zero
  if (restNonzero) digits += '1';
  // No decimal point: strtod would read the locale's.
  std::string number = digits + "e" + std::to_string(exponent - long(digits.size()));
  return std::isfinite(std::strtod(number.c_str(), nullptr));
}

// The parse, one value after another without recursion: the open objects
// and lists are a stack of bits (true for a list).
class Parser {
 public:
  Parser(std::string_view in, JsonHandler& handler) : in_(in), handler_(handler) {}

  bool run() {
    if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    for (;;) {
      Read r = readValue();
      if (r == Read::failed) return false;
      if (r == Read::opened) continue;  // its first member comes next
      // A value is whole: close what ends after it, up to the next value.
      for (;;) {
        skipBlanks();
        if (open_.empty()) return pos_ == in_.size();
        if (pos_ == in_.size()) return false;
        char c = in_[pos_++];
        if (c == ',') {
          if (!open_.back() && !readKey()) return false;
          break;
        }
        if (c != (open_.back() ? ']' : '}')) return false;
        open_.pop_back();
        handler_.end();
      }
    }
  }

 private:
  enum class Read { failed, whole, opened };

  void skipBlanks() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      pos_++;
  }

  bool take(std::string_view word) {
    if (!in_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  Read readValue() {
    skipBlanks();
    if (pos_ == in_.size()) return Read::failed;
    char c = in_[pos_];
    if (c == '{' || c == '[') return open(c == '[');
    if (c == '"') {
      JsonValue v{JsonKind::text};
      if (!readText(v.text)) return Read::failed;
      handler_.value(v);
      return Read::whole;
    }
    if (c == '-' || isDigit(c)) return readNumber() ? Read::whole : Read::failed;
    if (take("null")) handler_.value({JsonKind::null});
    else if (take("true") || take("false")) handler_.value({JsonKind::other});
    else return Read::failed;
    return Read::whole;
  }

  Read open(bool list) {
    pos_++;
    handler_.value({list ? JsonKind::list : JsonKind::object});
    skipBlanks();
    if (pos_ < in_.size() && in_[pos_] == (list ? ']' : '}')) {
      pos_++;
      handler_.end();
      return Read::whole;
    }
    open_.push_back(list);
    if (!list && !readKey()) return Read::failed;
    return Read::opened;
  }

  // A key and its colon.
  bool readKey() {
    skipBlanks();
    JsonText key;
    if (pos_ == in_.size() || in_[pos_] != '"' || !readText(key)) return false;
    handler_.key(key);
    skipBlanks();
    return take(":");
  }

  // A text from its opening quote, checked but not decoded.
  bool readText(JsonText& out) {
    size_t start = ++pos_;
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        out.raw = in_.substr(start, pos_ - start);
        pos_++;
        return true;
      }
      if (c == '\\') {
        if (!readEscape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        pos_++;
      } else if (!readUtf8()) {
        return false;
      }
    }
    return false;
  }

  bool readEscape() {
    if (pos_ + 1 >= in_.size()) return false;
    char c = in_[pos_ + 1];
    pos_ += 2;
    if (c != 'u') return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    int32_t cp = hex4(in_, pos_);
    pos_ += 4;
    if (cp < 0 || lowSurrogate(cp)) return false;
    if (!highSurrogate(cp)) return true;
    if (!take("\\u")) return false;
    cp = hex4(in_, pos_);
    pos_ += 4;
    return lowSurrogate(cp);
  }

  // One well-formed UTF-8 sequence of two to four bytes (RFC 3629): its
  // lead byte gives its length and the range of its second byte.
  bool readUtf8() {
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // of the second byte
    if (c >= 0xc2 && c <= 0xdf) length = 2;
    else if (c >= 0xe0 && c <= 0xef) length = 3;
    else if (c >= 0xf0 && c <= 0xf4) length = 4;
    else return false;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;  // no surrogates
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;  // nothing past U+10FFFF
    if (in_.size() - pos_ < length) return false;
    for (size_t k = 1; k < length; k++) {
      unsigned char d = static_cast<unsigned char>(in_[pos_ + k]);
      if (k == 1 ? d < low || d > high : d < 0x80 || d > 0xbf) return false;
    }
    pos_ += length;
    return true;
  }

  size_t digits() {
    size_t start = pos_;
    while (pos_ < in_.size() && isDigit(in_[pos_])) pos_++;
    return pos_ - start;
  }

  bool readNumber() {
    size_t start = pos_;
    take("-");
    if (!take("0") && digits() == 0) return false;
    bool integral = true;
    if (take(".")) {
      if (digits() == 0) return false;
      integral = false;
    }
    if (take("e") || take("E")) {
      if (!take("+")) take("-");
      if (digits() == 0) return false;
      integral = false;
    }
    std::string_view token = in_.substr(start, pos_ - start);
    if (integral) {
      const char* end = token.data() + token.size();
      if (token.starts_with('-')) {
        int64_t n;
        if (std::from_chars(token.data(), end, n).ec == std::errc()) {
          handler_.value({JsonKind::integer, n});
          return true;
        }
      } else {
        uint64_t u;
        if (std::from_chars(token.data(), end, u).ec == std::errc()) {
          if (u > uint64_t(std::numeric_limits<int64_t>::max())) handler_.value({JsonKind::other});
          else handler_.value({JsonKind::integer, int64_t(u)});
          return true;
        }
      }
      // Beyond 64 bits: a floating-point number like any other.
    }
    if (!finiteNumber(token)) return false;
    handler_.value({JsonKind::other});
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  JsonHandler& handler_;
  std::vector<bool> open_;
};

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::string JsonText::decode() const {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      continue;
    }
    c = raw[++i];
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t cp = hex4(raw, i + 1);
        i += 4;
        if (highSurrogate(cp)) {
          int32_t low = hex4(raw, i + 3);  // after "\u"
          i += 6;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        appendUtf8(out, uint32_t(cp));
        break;
      }
      default: out += c;  // '"', '\\', '/'
    }
  }
  return out;
}

bool readJson(std::string_view text, JsonHandler& handler) { return Parser(text, handler).run(); }

}  // namespace qv
