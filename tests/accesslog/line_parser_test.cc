/*
 * Checks the access-log parser in layers. The fast line matcher is compared with the RE2
 * reference, both on a shared case table and on every short line built from the pattern's
 * delimiters. parseAccessTime and TimeCache are checked against a table of timestamps. parseLine
 * is checked on whether a line counts, is skipped or ends the scan against a one-minute window.
 * Every table entry prints as its name, so a failing case is reported by name.
 */
#include "accesslog/line_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "accesslog/matcher_cases.h"

namespace qv {
namespace test {
// GoogleTest finds this printer by argument-dependent lookup, so it must sit in MatchCase's
// namespace; it prints only the case name.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
}  // namespace test

namespace {

using namespace std::chrono_literals;

// Offsets into the line, so that equal texts at different places differ.
std::string describe(std::string_view line, const AccessLogFields& f) {
  std::string out;
  for (std::string_view g : {f.remoteHost, f.user, f.time, f.request, f.status, f.bytes,
                             f.referrer, f.userAgent}) {
    // Each group becomes offset+length, e.g. a one-byte host at the start of the line gives "0+1
    // ".
    out += std::to_string(g.data() - line.data()) + "+" + std::to_string(g.size()) + " ";
  }
  return out;
}

class MatcherAgainstRegex : public testing::TestWithParam<test::MatchCase> {};

TEST_P(MatcherAgainstRegex, SameVerdictAndGroups) {
  const test::MatchCase& c = GetParam();
  std::optional<AccessLogFields> fast = matchAccessLog(c.line), ref = matchAccessLogRegex(c.line);
  // The table is checked against RE2 first, so a wrong table entry is not blamed on the fast
  // matcher.
  ASSERT_EQ(ref.has_value(), c.match) << "the table disagrees with RE2";
  ASSERT_EQ(fast.has_value(), ref.has_value());
  if (!ref) return;
  EXPECT_EQ(ref->remoteHost, c.host);
  // Only the host is checked against the table; the other groups need only agree with RE2's.
  EXPECT_EQ(describe(c.line, *fast), describe(c.line, *ref));
}

INSTANTIATE_TEST_SUITE_P(Table, MatcherAgainstRegex, testing::ValuesIn(test::kMatchCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Lines made of the pattern's own delimiters, every one of length up to 6
// over a small alphabet, catch orderings a hand-picked table misses.
TEST(MatcherAgainstRegex, EveryShortLineOverDelimiters) {
  const char kAlphabet[] = {' ', '-', '[', ']', '"', 'a', '\n'};
  const int k = sizeof kAlphabet;
  std::string tail = " [t] \"r\" 1 2 \"3\" \"4\"";
  std::string longHost(50, 'h');  // moves the quotes across a 64-byte boundary
  for (int len = 1; len <= 6; len++) {
    long total = 1;
    for (int i = 0; i < len; i++) total *= k;
    // code runs over all 7^len heads. For len 1 to 6 that is 7+49+343+2401+16807+117649 = 137256
    // heads, each tried in five placings.
    for (long code = 0; code < total; code++) {
      std::string head;
      // code is read as len base-7 digits, lowest first. E.g. len 2 with code 9 gives 9%7 = 2 and
      // then 1, so the head "[-".
      for (long c = code, i = 0; i < len; i++, c /= k) head += kAlphabet[c % k];
      // The placings are: the head alone, the head as the host before a complete tail, the head
      // inside the user field, the head as a host followed by the " - -" fields, and the head
      // after the 50-byte host.
      for (const std::string& line : {head, head + tail, "h - u" + head + tail, head + " - -" + tail,
                                       longHost + head + " - -" + tail}) {
        std::optional<AccessLogFields> fast = matchAccessLog(line), ref = matchAccessLogRegex(line);
        ASSERT_EQ(fast.has_value(), ref.has_value()) << testing::PrintToString(line);
        if (ref) {
          ASSERT_EQ(describe(line, *fast), describe(line, *ref)) << testing::PrintToString(line);
        }
      }
    }
  }
}

// The expected instant as whole seconds since the Unix epoch plus nanoseconds; both are ignored
// when ok is false.
struct TimeCase {
  const char* name;
  const char* text;
  bool ok;
  int64_t sec;
  int32_t nsec;
};

const TimeCase kTimeCases[] = {
    {"classic", "10/Oct/2000:13:55:36 -0700", true, 971211336, 0},
    {"utc", "05/May/2021:05:55:00 +0000", true, 1620194100, 0},
    {"positive_offset", "05/May/2021:07:55:00 +0200", true, 1620194100, 0},
    {"offset_with_minutes", "05/May/2021:00:25:00 -0530", true, 1620194100, 0},
    {"single_digit_day_lower_month", "5/may/2021:05:55:00 +0000", true, 1620194100, 0},
    {"mixed_case_month", "05/mAY/2021:05:55:00 +0000", true, 1620194100, 0},
    {"single_digit_hour", "05/May/2021:5:55:00 +0000", true, 1620194100, 0},
    {"offset_crosses_year", "31/Dec/2020:23:00:00 -0100", true, 1609459200, 0},
    {"fraction", "05/May/2021:05:55:00.5 +0000", true, 1620194100, 500000000},
    {"long_fraction_truncated", "05/May/2021:05:55:00.1234567899 +0000", true, 1620194100, 123456789},
    {"leap_day", "29/Feb/2020:00:00:00 +0000", true, 1582934400, 0},
    {"leap_day_2000", "29/Feb/2000:00:00:00 +0000", true, 951782400, 0},
    {"year_9999", "31/Dec/9999:23:59:59 +0000", true, 253402300799, 0},
    {"year_0", "01/Jan/0000:00:00:00 +0000", true, -62167219200, 0},
    {"april_31", "31/Apr/2021:05:55:00 +0000", false, 0, 0},
    {"no_leap_day_2021", "29/Feb/2021:00:00:00 +0000", false, 0, 0},
    {"no_leap_day_1900", "29/Feb/1900:00:00:00 +0000", false, 0, 0},
    {"day_zero", "0/May/2021:05:55:00 +0000", false, 0, 0},
    {"three_digit_day", "005/May/2021:05:55:00 +0000", false, 0, 0},
    {"hour_24", "05/May/2021:24:00:00 +0000", false, 0, 0},
    {"three_digit_hour", "05/May/2021:005:55:00 +0000", false, 0, 0},
    {"one_digit_minute", "05/May/2021:05:5:00 +0000", false, 0, 0},
    {"minute_60", "05/May/2021:05:60:00 +0000", false, 0, 0},
    {"second_60", "05/May/2021:05:55:60 +0000", false, 0, 0},
    {"no_offset", "05/May/2021:05:55:00", false, 0, 0},
    {"offset_without_sign", "05/May/2021:05:55:00 0000", false, 0, 0},
    {"short_offset", "05/May/2021:05:55:00 +02", false, 0, 0},
    {"long_offset", "05/May/2021:05:55:00 +02000", false, 0, 0},
    {"named_zone", "05/May/2021:05:55:00 UTC", false, 0, 0},
    {"two_blanks", "05/May/2021:05:55:00  +0000", false, 0, 0},
    {"trailing_blank", "05/May/2021:05:55:00 +0000 ", false, 0, 0},
    {"leading_blank", " 05/May/2021:05:55:00 +0000", false, 0, 0},
    {"point_without_digits", "05/May/2021:05:55:00. +0000", false, 0, 0},
    {"comma_fraction", "05/May/2021:05:55:00,5 +0000", false, 0, 0},
    {"month_name_in_full", "05/Sept/2021:05:55:00 +0000", false, 0, 0},
    {"unknown_month", "05/Mai/2021:05:55:00 +0000", false, 0, 0},
    {"numeric_month", "05/05/2021:05:55:00 +0000", false, 0, 0},
    {"two_digit_year", "05/May/21:05:55:00 +0000", false, 0, 0},
    {"five_digit_year", "05/May/02021:05:55:00 +0000", false, 0, 0},
    {"iso", "2021-05-05T05:55:00Z", false, 0, 0},
    {"empty", "", false, 0, 0},
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class AccessTime : public testing::TestWithParam<TimeCase> {};

TEST_P(AccessTime, Parses) {
  const TimeCase& c = GetParam();
  // A sentinel that no successful parse could produce, so the failure branch can see that nothing
  // was written.
  Instant at{-1, -1};
  ASSERT_EQ(parseAccessTime(c.text, at), c.ok);
  if (!c.ok) {
    EXPECT_EQ(at, (Instant{-1, -1})) << "left untouched on failure";
    return;
  }
  EXPECT_EQ(at.sec, c.sec);
  EXPECT_EQ(at.nsec, c.nsec);
}

INSTANTIATE_TEST_SUITE_P(Table, AccessTime, testing::ValuesIn(kTimeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A cache that answers from a stale entry would misplace the next minute.
TEST(TimeCacheTest, FollowsTheTextNotTheLastAnswer) {
  TimeCache cache;
  Instant a, b, c;
  ASSERT_TRUE(cache.parse("05/May/2021:05:55:00 +0000", a));
  ASSERT_TRUE(cache.parse("05/May/2021:05:55:00 +0000", b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(cache.parse("05/May/2021:05:55:01 +0000", c));
  EXPECT_EQ(c.sec, a.sec + 1);
  Instant keep{7, 7};
  // Asked twice, so a failure answered from the cache must also leave the output alone.
  EXPECT_FALSE(cache.parse("31/Apr/2021:05:55:00 +0000", keep));
  EXPECT_FALSE(cache.parse("31/Apr/2021:05:55:00 +0000", keep));
  EXPECT_EQ(keep, (Instant{7, 7}));
  // After the failures, the first text still maps to its first answer.
  ASSERT_TRUE(cache.parse("05/May/2021:05:55:00 +0000", b));
  EXPECT_EQ(a, b);
}

// kCount means the line is in the window. kSkip means it is not counted but the scan goes on.
// kStop means it is older than the window and ends the scan.
enum Verdict { kSkip, kCount, kStop };

struct WindowCase {
  const char* name;
  const char* line;
  Verdict want;
  const char* host;
  int64_t status, bytes;
};

// Builds a combined-format line by literal concatenation, so every argument must be a string
// literal.
#define QV_LINE(host, time, status, bytes) \
  host " - - [" time "] \"GET / HTTP/1.1\" " status " " bytes " \"-\" \"curl/7.74\"\n"

// The window starts at 05:55:00 UTC inclusive and ends at 05:56:00 exclusive: 05:55:59.999 counts,
// 05:56:00 is skipped and 05:54:59.999 stops. The time is judged before the numbers, so an old
// line with a bad status still stops while a newer one is only skipped. Status and bytes may carry
// a sign and must fit int64: INT64_MAX counts, one more is skipped. A hyphen for bytes, missing
// referrer and agent fields, or an identity other than a hyphen are all skipped. A trailing
// carriage return and a Latin-1 byte pass.
const WindowCase kWindowCases[] = {
    {"at_start", QV_LINE("10.0.0.1", "05/May/2021:05:55:00 +0000", "200", "512"), kCount, "10.0.0.1", 200, 512},
    {"just_before_end", QV_LINE("h", "05/May/2021:05:55:59.999 +0000", "200", "1"), kCount, "h", 200, 1},
    {"at_end", QV_LINE("h", "05/May/2021:05:56:00 +0000", "200", "1"), kSkip, "", 0, 0},
    {"just_before_start", QV_LINE("h", "05/May/2021:05:54:59.999 +0000", "200", "1"), kStop, "", 0, 0},
    {"second_before_start", QV_LINE("h", "05/May/2021:05:54:59 +0000", "200", "1"), kStop, "", 0, 0},
    {"offset_plus_two", QV_LINE("h", "05/May/2021:07:55:30 +0200", "200", "1"), kCount, "h", 200, 1},
    {"offset_minus_one", QV_LINE("h", "05/May/2021:04:55:30 -0100", "200", "1"), kCount, "h", 200, 1},
    {"offset_moves_out", QV_LINE("h", "05/May/2021:05:55:30 +0100", "200", "1"), kStop, "", 0, 0},
    {"short_day_lower_month", QV_LINE("h", "5/may/2021:05:55:10 +0000", "200", "1"), kCount, "h", 200, 1},
    {"april_31", QV_LINE("h", "31/Apr/2021:05:55:10 +0000", "200", "1"), kSkip, "", 0, 0},
    {"time_without_offset", QV_LINE("h", "05/May/2021:05:55:10", "200", "1"), kSkip, "", 0, 0},
    {"status_304_hyphen_bytes", QV_LINE("h", "05/May/2021:05:55:10 +0000", "304", "-"), kSkip, "", 0, 0},
    {"old_line_stops_before_numbers", QV_LINE("h", "05/May/2021:05:50:00 +0000", "x", "-"), kStop, "", 0, 0},
    {"new_line_with_bad_numbers", QV_LINE("h", "05/May/2021:05:57:00 +0000", "x", "-"), kSkip, "", 0, 0},
    {"status_600", QV_LINE("h", "05/May/2021:05:55:10 +0000", "600", "7"), kCount, "h", 600, 7},
    {"status_99", QV_LINE("h", "05/May/2021:05:55:10 +0000", "99", "7"), kCount, "h", 99, 7},
    {"status_0", QV_LINE("h", "05/May/2021:05:55:10 +0000", "0", "7"), kCount, "h", 0, 7},
    {"signed_numbers", QV_LINE("h", "05/May/2021:05:55:10 +0000", "+200", "-5"), kCount, "h", 200, -5},
    {"bytes_beyond_int64", QV_LINE("h", "05/May/2021:05:55:10 +0000", "200", "9223372036854775808"), kSkip, "", 0, 0},
    {"bytes_at_int64_max", QV_LINE("h", "05/May/2021:05:55:10 +0000", "200", "9223372036854775807"), kCount, "h",
     200, INT64_MAX},
    {"status_with_letters", QV_LINE("h", "05/May/2021:05:55:10 +0000", "200a", "1"), kSkip, "", 0, 0},
    {"common_format", "h - - [05/May/2021:05:55:10 +0000] \"GET / HTTP/1.1\" 200 1\n", kSkip, "", 0, 0},
    {"identity_not_hyphen", "h x - [05/May/2021:05:55:10 +0000] \"GET /\" 200 1 \"-\" \"ua\"\n", kSkip, "", 0, 0},
    {"carriage_return", "h - - [05/May/2021:05:55:10 +0000] \"GET /\" 200 1 \"-\" \"ua\"\r\n", kCount, "h", 200, 1},
    {"latin1_user_agent", "h - - [05/May/2021:05:55:10 +0000] \"GET /\" 200 1 \"-\" \"caf\xe9\"\n", kCount, "h", 200,
     1},
    {"host_name_with_blanks", QV_LINE("web 1 - x", "05/May/2021:05:55:10 +0000", "200", "1"), kCount, "web 1 - x",
     200, 1},
};

#undef QV_LINE

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class ParseLine : public testing::TestWithParam<WindowCase> {};

TEST_P(ParseLine, PlacesTheLineAgainstTheWindow) {
  const WindowCase& c = GetParam();
  Time start = Time(1620194100s), end = start + 60s;  // 05:55 to 05:56 UTC
  // parseLine reports counted and stop separately; a skipped line has both false.
  ParsedLine r = parseLine(c.line, start, end);
  EXPECT_EQ(r.counted, c.want == kCount);
  EXPECT_EQ(r.stop, c.want == kStop);
  // The fields of skipped or stopping lines carry no promise, so they are not compared.
  if (c.want != kCount) return;
  EXPECT_EQ(r.remoteHost, c.host);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.bytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseLine, testing::ValuesIn(kWindowCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv
