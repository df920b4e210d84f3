/*
 * Tests the reading helpers: how readFile's source splits lines, the kMaxLine limit, reading /proc
 * files, which reader logs a failure, the byte order of sortedKeys, and isNumeric. Number reports
 * are checked end to end: reportIntMetric or reportFloatMetric runs with a test::UdpReceiver
 * linked in, and each case either arrives as a datagram with the expected value or leaves exactly
 * one logged conversion error.
 */
#include "runtime/file_helpers.h"

#include <gtest/gtest.h>

#include "runtime/settings.h"
#include "support/test_support.h"

namespace qv {
namespace {

const Time kAt = Time(std::chrono::seconds(1000));

// Writes content to a temporary file and collects what next() hands out until it returns false.
std::vector<std::string> linesOf(const std::string& content) {
  test::TempDir dir;
  auto src = readFile(dir.write("f", content));
  EXPECT_TRUE(src);
  std::vector<std::string> out;
  std::string_view line;
  while (src && src->next(line)) out.emplace_back(line);
  return out;
}

using Lines = std::vector<std::string>;

TEST(LineSource, SplitsLikeTheKernelTablesAreWritten) {
  // An empty file has no lines and a final newline adds no empty line; "\r\n" ends a line like
  // "\n", but a lone "\r" stays in the text unless it is the file's last byte.
  EXPECT_EQ(linesOf(""), Lines{});
  EXPECT_EQ(linesOf("\n"), Lines{""});
  EXPECT_EQ(linesOf("a\r\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(linesOf("a\n\nb\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(linesOf("a\rb\r"), Lines{"a\rb"});
}

TEST(LineSource, LongestLineIsHandedOutLongerEndsTheSource) {
  std::string longest(kMaxLine, 'x');
  // A line of exactly kMaxLine bytes is kept; one byte more ends the source after "a", with or
  // without a newline after it, so "b" is never reached.
  EXPECT_EQ(linesOf("a\n" + longest + "\nb"), (Lines{"a", longest, "b"}));
  EXPECT_EQ(linesOf("a\n" + longest + "y\nb\n"), Lines{"a"});
  EXPECT_EQ(linesOf("a\n" + longest + "y"), Lines{"a"});
}

TEST(ReadFile, ProcFilesOfSizeZeroAreReadWhole) {
  // /proc files report a size of 0, so reading them whole cannot rely on the file size.
  auto src = readFile("/proc/self/status");
  ASSERT_TRUE(src);
  std::string_view line;
  ASSERT_TRUE(src->next(line));
  EXPECT_EQ(line.substr(0, 5), "Name:");
}

TEST(ReadFile, MissingFileLoggedOnlyByTheLoudOne) {
  test::LogCapture log;
  EXPECT_FALSE(readFileSilent("/nonexistent/x"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(readFile("/nonexistent/x"));
  EXPECT_EQ(log.lines(), Lines{"error reading file [/nonexistent/x]: open /nonexistent/x: No such file "
                               "or directory"});
  log.clear();
  // A directory passes open, but the read fails with "Is a directory".
  EXPECT_FALSE(readFile("/"));  // a directory opens but cannot be read
  EXPECT_NE(log.lines().at(0).find("read /: Is a directory"), std::string::npos);
}

TEST(SortedKeys, ByteOrder) {
  TextSet s = {"sdb", "sda1", "sda", "Zed", "\xC3\xA9"};
  // Plain byte comparison: upper case before lower, a prefix before its longer forms, and the
  // UTF-8 lead byte 0xC3 after all ASCII.
  EXPECT_EQ(sortedKeys(s), (Lines{"Zed", "sda", "sda1", "sdb", "\xC3\xA9"}));
  EXPECT_TRUE(sortedKeys({}).empty());
}

struct NumberCase {
  const char* name;
  bool isFloat;
  const char* text;
  bool sent;
  double want;
};
// 9007199254740993 is 2^53 + 1, which no double holds, so the nearest double, 2^53, is expected; a
// leading blank, an empty text, a value above the int range and a decimal comma are refused.
const NumberCase kNumbers[] = {
    {"int_plus", false, "+7", true, 7},
    {"int_minus", false, "-3", true, -3},
    {"int_nearest_double", false, "9007199254740993", true, 9007199254740992.0},
    {"int_above_range", false, "18446744073709551615", false, 0},
    {"int_leading_blank", false, " 1", false, 0},
    {"int_empty", false, "", false, 0},
    {"float_plain", true, "0.52", true, 0.52},
    {"float_decimal_comma", true, "0,52", false, 0},
};
class NumberSamples : public testing::TestWithParam<NumberCase> {};
TEST_P(NumberSamples, SentOrLogged) {
  const NumberCase& c = GetParam();
  test::UdpReceiver rx;
  test::SenderToReceiver link(rx);
  test::LogCapture log;
  if (c.isFloat) reportFloatMetric("m", kAt, c.text);
  else reportIntMetric("m", kAt, c.text);
  // A longer wait when a datagram is due; a short one is enough to show that none came.
  auto d = rx.receive(c.sent ? 2000 : 200);
  ASSERT_EQ(bool(d), c.sent);
  if (c.sent) {
    EXPECT_EQ(d->value, c.want);
    EXPECT_TRUE(log.lines().empty());
  } else {
    std::string prefix = std::string("error converting [") + c.text + "] to " +
                         (c.isFloat ? "float64: " : "int: ");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind(prefix, 0), 0u) << log.lines()[0];
  }
}
INSTANTIATE_TEST_SUITE_P(All, NumberSamples, testing::ValuesIn(kNumbers),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(IsNumeric, DigitsOnly) {
  // An empty text counts as numeric; only ASCII digits pass, so signs, blanks and other scripts'
  // digits fail.
  EXPECT_TRUE(isNumeric(""));
  EXPECT_TRUE(isNumeric("0123"));
  EXPECT_FALSE(isNumeric("12a"));
  EXPECT_FALSE(isNumeric("-1"));
  EXPECT_FALSE(isNumeric(" 1"));
  EXPECT_FALSE(isNumeric("\xD9\xA1"));  // ARABIC-INDIC DIGIT ONE
}

}  // namespace
}  // namespace qv
