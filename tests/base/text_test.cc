/*
 * Checks the text helpers against named tables of inputs. It covers trimming of ASCII and Unicode
 * white space, whole-string decimal and hex integer parsing, and float parsing. A parser must
 * reject any input it cannot consume completely, such as a blank at either end, a lone sign or
 * trailing letters. A failed integer parse must also quote the input in its error text.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\v\f\r\n a b \r\n"), "a b");
  // NO-BREAK SPACE, EM SPACE and IDEOGRAPHIC SPACE around the text.
  EXPECT_EQ(trimSpace("\xC2\xA0\xE2\x80\x83x\xE3\x80\x80"), "x");
  // An invalid byte is no white space and stays.
  EXPECT_EQ(trimSpace("\xA0x\xA0"), "\xA0x\xA0");
  // ZERO WIDTH SPACE is not white space.
  EXPECT_EQ(trimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trimSpace("  "), "");
  EXPECT_EQ(trimSpace(""), "");
}

// want is read only when ok is true.
struct IntCase {
  const char* name;
  const char* text;
  bool ok;
  int64_t want;
};
// The limits are exact: INT64_MAX and INT64_MIN parse, and one past the maximum fails. Leading
// zeros are read as decimal, so "060" gives 60. No exponent or 0x prefix is accepted.
const IntCase kIntCases[] = {
    {"plain", "42", true, 42},
    {"plus", "+7", true, 7},
    {"minus", "-3", true, -3},
    {"leading_zeros", "060", true, 60},
    {"max", "9223372036854775807", true, INT64_MAX},
    {"min", "-9223372036854775808", true, INT64_MIN},
    {"above_max", "9223372036854775808", false, 0},
    {"unsigned_max", "18446744073709551615", false, 0},
    {"empty", "", false, 0},
    {"sign_only", "-", false, 0},
    {"leading_blank", " 1", false, 0},
    {"trailing_junk", "60s", false, 0},
    {"exponent", "1e2", false, 0},
    {"hex_prefix", "0x10", false, 0},
};
class Int64Text : public testing::TestWithParam<IntCase> {};
TEST_P(Int64Text, Parses) {
  const IntCase& c = GetParam();
  int64_t v = -1;
  std::string err;
  EXPECT_EQ(parseInt64(c.text, v, &err), c.ok);
  if (c.ok) {
    EXPECT_EQ(v, c.want);
  } else {
    // On failure, the error must contain the input in double quotes; for "60s" it must contain
    // "\"60s\"".
    EXPECT_NE(err.find(std::string("\"") + c.text + "\""), std::string::npos) << err;
  }
}
// The row's name field becomes the test name, so every name must be unique and usable as an
// identifier.
INSTANTIATE_TEST_SUITE_P(All, Int64Text, testing::ValuesIn(kIntCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The two kinds of failure give different wording: an overlong number says "out of range", and a
// bad character says "invalid syntax".
TEST(ParseInt64, OutOfRangeIsSaidSo) {
  int64_t v;
  std::string err;
  ASSERT_FALSE(parseInt64("99999999999999999999", v, &err));
  EXPECT_NE(err.find("out of range"), std::string::npos);
  ASSERT_FALSE(parseInt64("9x", v, &err));
  EXPECT_NE(err.find("invalid syntax"), std::string::npos);
}

// Hex digits are accepted in either case but without a 0x prefix, and empty text is rejected.
TEST(ParseHexInt64, EitherCaseNoPrefix) {
  int64_t v;
  EXPECT_TRUE(parseHexInt64("0A", v));
  EXPECT_EQ(v, 10);
  EXPECT_TRUE(parseHexInt64("0a", v));
  EXPECT_EQ(v, 10);
  EXPECT_FALSE(parseHexInt64("0x0A", v));
  EXPECT_FALSE(parseHexInt64("", v));
}

struct FloatCase {
  const char* name;
  const char* text;
  bool ok;
  double want;
};
// Hex floats are accepted: "0x1p-2" is 1 × 2^-2 = 0.25. A decimal comma, overflow to infinity
// ("1e999") and a NaN with a payload are rejected.
const FloatCase kFloatCases[] = {
    {"plain", "0.52", true, 0.52},
    {"exponent", "1e3", true, 1000},
    {"point_last", "5.", true, 5},
    {"point_first", ".5", true, 0.5},
    {"signed", "-2.5", true, -2.5},
    {"hex", "0x1p-2", true, 0.25},
    {"decimal_comma", "0,52", false, 0},
    {"leading_blank", " 1", false, 0},
    {"trailing_blank", "1 ", false, 0},
    {"empty", "", false, 0},
    {"overflow", "1e999", false, 0},
    {"nan_payload", "nan(1)", false, 0},
};
class Float64Text : public testing::TestWithParam<FloatCase> {};
TEST_P(Float64Text, Parses) {
  const FloatCase& c = GetParam();
  double v = -1;
  EXPECT_EQ(parseFloat64(c.text, v), c.ok);
  if (c.ok) {
    EXPECT_DOUBLE_EQ(v, c.want);
  }
}
INSTANTIATE_TEST_SUITE_P(All, Float64Text, testing::ValuesIn(kFloatCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The words are accepted in the mixed spellings shown, and a leading minus gives negative
// infinity.
TEST(ParseFloat64, InfinityAndNanWords) {
  double v;
  EXPECT_TRUE(parseFloat64("Inf", v));
  EXPECT_TRUE(std::isinf(v));
  EXPECT_TRUE(parseFloat64("-infinity", v));
  EXPECT_TRUE(std::isinf(v) && v < 0);
  EXPECT_TRUE(parseFloat64("NaN", v));
  EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace qv
