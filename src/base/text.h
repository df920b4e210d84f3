// Small text helpers shared by the configuration reader and the collectors.
// None of them allocates unless it returns a std::string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Removes white space at both ends: ASCII blank, \t, \n, \v, \f, \r, and in
// UTF-8 text every other character with the Unicode White_Space property.
std::string_view trimSpace(std::string_view s);

// Strict signed decimal: optional '+' or '-', one or more digits, nothing
// else. On failure returns false and, when err is given, sets it to
// 'parsing "<s>": invalid syntax' or 'parsing "<s>": value out of range'.
bool parseInt64(std::string_view s, int64_t& out, std::string* err = nullptr);

// As parseInt64 but in base 16 (digits in either case, no "0x" prefix).
bool parseHexInt64(std::string_view s, int64_t& out, std::string* err = nullptr);

// Strict 64-bit float: the whole text is the number (no blanks); decimal or
// hexadecimal notation, "inf", "infinity" and "nan" in any case. A finite
// value beyond the largest double fails as out of range.
bool parseFloat64(std::string_view s, double& out, std::string* err = nullptr);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "host:port" for messages, the host as configured; an IPv6 literal is
// bracketed so that the port stays readable ("[fe80::1%eth0]:6273").
std::string hostPort(const std::string& host, int64_t port);

}  // namespace qv
