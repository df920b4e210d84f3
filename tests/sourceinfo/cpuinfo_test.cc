/*
 * Checks the cpuinfo parser two ways: parseCpuinfo over in-memory texts wrapped in a LineSource,
 * driven by the Case table, and readCpuinfo over fixture files and a path that names no file. Each
 * check compares the count of label lines and the model text that come back in CpuFacts.
 */
#include "sourceinfo/cpuinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace qv::test {
namespace {

// Fixture directory under the path given by the QV_FIXTURES macro.
const std::string kFixtures = std::string(QV_FIXTURES) + "/sourceinfo/";

// A "model name" line padded with blanks to exactly length bytes before its
// line feed.
std::string paddedModelLine(const std::string& model, size_t length) {
  std::string line = "model name\t: " + model;
  // The size_t subtraction needs length to be at least the line so far; for model "A" the line is
  // 14 bytes, so length 65535 adds 65521 blanks.
  line.append(length - line.size(), ' ');
  return line + "\n";
}

struct Case {
  const char* name;
  std::string text;
  int64_t count;
  const char* model;
};

// count is the number of lines that begin with "model name", matched exactly and case-sensitively
// at the very first byte. model is the text after the first colon of the last such line that has a
// colon, trimmed of blanks, carriage returns and Unicode spaces. A label line without a colon
// still counts but leaves the model as it was.
const Case kCases[] = {
    {"without_colon_keeps_model", "model name\t: A\nmodel name without colon\n", 2, "A"},
    {"without_colon_only", "model name\n", 1, ""},
    {"empty_model_replaces", "model name\t: A\nmodel name\t:  \t\n", 2, ""},
    {"after_first_colon", "model name\t: Foo: Bar 3.0 \n", 1, "Foo: Bar 3.0"},
    {"label_prefix_only", "model names: X\n", 1, "X"},
    {"blank_before_label", " model name\t: X\nprocessor\t: 0\n", 0, ""},
    {"tab_before_label", "\tmodel name\t: X\n", 0, ""},
    {"other_case", "Model name\t: X\n", 0, ""},
    {"crlf_and_no_final_line_feed", "model name\t: A\r\nmodel name\t: B\r", 2, "B"},
    {"unicode_space_trimmed", "model name\t:\xC2\xA0X\xE3\x80\x80\n", 1, "X"},
    // 65,535 bytes before the line feed still make a line; one more ends the
    // reading, and what came before it stands.
    {"longest_line", paddedModelLine("A", 65535) + "model name\t: B\n", 2, "B"},
    {"too_long_line_ends_reading",
     "model name\t: A\n" + paddedModelLine("B", 65536) + "model name\t: C\n", 1, "A"},
    {"empty", "", 0, ""},
};

class CpuinfoText : public testing::TestWithParam<Case> {};

TEST_P(CpuinfoText, CountsLabelLinesAndTakesLastModel) {
  const Case& c = GetParam();
  CpuFacts f = parseCpuinfo(LineSource(c.text));
  EXPECT_EQ(f.count, c.count);
  EXPECT_EQ(f.model, c.model);
}

INSTANTIATE_TEST_SUITE_P(All, CpuinfoText, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ReadCpuinfo, EightProcessorsGiveCountAndEighthModel) {
  // Eight processor blocks, so the count is 8 and the model is that of the eighth block.
  CpuFacts f = readCpuinfo(kFixtures + "cpuinfo_eight");
  EXPECT_EQ(f.count, 8);
  EXPECT_EQ(f.model, "Example CPU B: rev 2 @ 2.50GHz");
}

TEST(ReadCpuinfo, FileWithoutModelLinesGivesNothing) {
  CpuFacts f = readCpuinfo(kFixtures + "cpuinfo_no_model");
  EXPECT_EQ(f.count, 0);
  EXPECT_EQ(f.model, "");
}

TEST(ReadCpuinfo, MissingFileGivesNothing) {
  // The path inside a new temporary directory names no file, and reading it gives empty facts
  // rather than a failure.
  TempDir dir;
  CpuFacts f = readCpuinfo(dir.path() + "/cpuinfo");
  EXPECT_EQ(f.count, 0);
  EXPECT_EQ(f.model, "");
}

}  // namespace
}  // namespace qv::test
