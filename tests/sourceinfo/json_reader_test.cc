/*
 * Tests readJson, a reader that reports each value, each object key and each close of an object or
 * list to a JsonHandler as it goes. Recorder turns those calls into one word each. That lets each
 * case state whether a text is accepted as exactly one JSON value and, if so, the full order of
 * events. A last test nests lists more than a million deep and checks that every open is matched
 * by an end.
 */
#include "sourceinfo/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qv {
namespace {

using namespace std::string_literals;

// Writes down what the reader tells it, one word per event: "{" "[" for a
// start, "}" for an end, "k:" and "t:" with the decoded text of a key or a
// text, "i" with an integer, "n" for null, "o" for any other value.
class Recorder : public JsonHandler {
 public:
  std::string events;
  // Object and list starts arrive through value with kind object or list; both closes arrive
  // through end, so each records "}".
  void value(const JsonValue& v) override {
    switch (v.kind) {
      case JsonKind::null: add("n"); break;
      case JsonKind::integer: add("i" + std::to_string(v.integer)); break;
      case JsonKind::text: add("t:" + v.text.decode()); break;
      case JsonKind::object: add("{"); break;
      case JsonKind::list: add("["); break;
      case JsonKind::other: add("o"); break;
    }
  }
  void key(const JsonText& k) override { add("k:" + k.decode()); }
  void end() override { add("}"); }

 private:
  // Words are joined by single spaces, with none leading.
  void add(const std::string& word) { events += events.empty() ? word : " " + word; }
};

struct ReadCase {
  const char* name;
  std::string text;
  bool ok;             // one JSON value
  std::string events;  // when ok
};

// A byte order mark is allowed only as the first three bytes and not alone. Blanks are only tab,
// line feed, carriage return and space. Anything after the value, even a NUL, fails. A thousand
// unclosed lists fail at the end of text.
const ReadCase kReadCases[] = {
    {"nested", R"( {"a":[1,-2,"x",null,true,{}],"b":{"c":[]}} )",
     true, "{ k:a [ i1 i-2 t:x n o { } } k:b { k:c [ } } }"},
    {"byte_order_mark_first", "\xEF\xBB\xBF[1]", true, "[ i1 }"},
    {"byte_order_mark_after_blank", " \xEF\xBB\xBF[1]", false, ""},
    {"byte_order_mark_alone", "\xEF\xBB\xBF", false, ""},
    {"blanks_of_four_kinds", "\t\n\r [ 1 ,\t2 ] \n", true, "[ i1 i2 }"},
    {"form_feed_is_no_blank", "\f[]", false, ""},
    {"empty", "", false, ""},
    {"blanks_only", "  ", false, ""},
    {"nul_after_value", "[]\0"s, false, ""},
    {"second_value", "[] []", false, ""},
    {"trailing_comma_list", "[1,]", false, ""},
    {"trailing_comma_object", "{\"a\":1,}", false, ""},
    {"mismatched_closer", "[1}", false, ""},
    {"missing_colon", "{\"a\" 1}", false, ""},
    {"key_not_a_text", "{1:2}", false, ""},
    {"unclosed_depth", std::string(1000, '['), false, ""},
    {"literal_cut", "[nul]", false, ""},
    {"literal_glued", "[nullx]", false, ""},
    {"capital_literal", "[True]", false, ""},
    // Numbers: integers within 64 bits are integers, the rest other values
    // while they stay within a double.
    {"integer_edges", "[9223372036854775807,-9223372036854775808,-0,0]",
     true, "[ i9223372036854775807 i-9223372036854775808 i0 i0 }"},
    {"beyond_signed_64_bits", "[9223372036854775808,18446744073709551616,-9223372036854775809]",
     true, "[ o o o }"},
    {"fraction_and_exponent", "[1.0,1e3,1E+2,2.5e-3,0e0]", true, "[ o o o o o }"},
    {"largest_double", "[1.7976931348623157e308]", true, "[ o }"},
    {"rounds_to_the_largest_double", "[1.7976931348623158e308]", true, "[ o }"},
    {"rounds_past_the_largest_double", "[1.7976931348623159e308]", false, ""},
    {"exponent_too_large", "[1e309]", false, ""},
    {"integer_of_309_digits", "[" + std::string(309, '9') + "]", false, ""},
    {"integer_of_308_digits", "[" + std::string(308, '9') + "]", true, "[ o }"},
    {"long_exponent_of_zeros", "[1e" + std::string(5000, '0') + "308]", true, "[ o }"},
    {"tiny_is_zero", "[1e-99999,-0.0e999999]", true, "[ o o }"},
    {"leading_zero", "[01]", false, ""},
    {"leading_plus", "[+1]", false, ""},
    {"bare_minus", "[-]", false, ""},
    {"point_without_digits", "[1.]", false, ""},
    {"point_first", "[.5]", false, ""},
    {"exponent_without_digits", "[1e+]", false, ""},
    // Texts: escapes undone, UTF-8 checked where it stands.
    {"escapes", R"(["\"\\\/\b\f\n\r\t"])", true, "[ t:\"\\/\b\f\n\r\t }"},
    {"unicode_escapes", R"(["\u0041\u00e9\u20AC\uD83D\uDE00"])", true, "[ t:A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 }"},
    {"escaped_nul", R"(["a\u0000b"])", true, "[ t:a\0b }"s},
    {"high_surrogate_alone", R"(["\uD800"])", false, ""},
    {"high_surrogate_then_text", R"(["\uD800x"])", false, ""},
    {"high_then_high_surrogate", R"(["\uD800\uD800"])", false, ""},
    {"low_surrogate_alone", R"(["\uDC00"])", false, ""},
    {"short_unicode_escape", R"(["\u00"])", false, ""},
    {"unknown_escape", R"(["\x41"])", false, ""},
    {"control_character", "[\"a\tb\"]", false, ""},
    {"delete_character", "[\"\x7f\"]", true, "[ t:\x7f }"},
    {"utf8_edges", "[\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"]",
     true, "[ t:\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF }"},
    {"overlong_two_bytes", "[\"\xC1\xBF\"]", false, ""},
    {"overlong_three_bytes", "[\"\xE0\x9F\xBF\"]", false, ""},
    {"encoded_surrogate", "[\"\xED\xA0\x80\"]", false, ""},
    {"past_last_code_point", "[\"\xF4\x90\x80\x80\"]", false, ""},
    {"lead_byte_f5", "[\"\xF5\x80\x80\x80\"]", false, ""},
    {"lone_continuation", "[\"\x80\"]", false, ""},
    {"sequence_cut_by_quote", "[\"\xE2\x82\"]", false, ""},
    {"byte_above_ascii_outside_text", "[\xC3\xA9]", false, ""},
    {"text_unclosed", "[\"abc", false, ""},
};

class ReadJson : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadJson, TellsEachValueInOrderOrFails) {
  const ReadCase& c = GetParam();
  Recorder r;
  bool ok = readJson(c.text, r);
  // On failure the events are not compared, since some may have been reported before the error;
  // they are printed only if ok differs.
  ASSERT_EQ(ok, c.ok) << r.events;
  if (ok) {
    EXPECT_EQ(r.events, c.events);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ReadJson, testing::ValuesIn(kReadCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ReadJson, NestingAMillionDeepIsReadWithoutRecursion) {
  // 2^20 = 1048576 opening brackets, then as many closing ones.
  const size_t depth = size_t(1) << 20;
  std::string text = std::string(depth, '[') + std::string(depth, ']');
  struct Depth : JsonHandler {
    size_t open = 0, deepest = 0;
    void value(const JsonValue& v) override {
      // opens is true for object and list starts; open goes back down on each end, so deepest must
      // reach depth and open must return to 0.
      if (v.opens()) deepest = std::max(deepest, ++open);
    }
    void key(const JsonText&) override {}
    void end() override { open--; }
  } d;
  ASSERT_TRUE(readJson(text, d));
  EXPECT_EQ(d.deepest, depth);
  EXPECT_EQ(d.open, 0u);
}

}  // namespace
}  // namespace qv
