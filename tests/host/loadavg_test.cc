/*
 * Tests procLoadavg against proc/loadavg below the fixture root. A file of exactly five fields
 * sends its first number as sys.os.loadavg; any other shape sends nothing and logs one line.
 */
#include "host/loadavg.h"

#include "host_fixture.h"

namespace qv::test {
namespace {

struct Case {
  const char* name;
  const char* content;  // nullptr: no file
  std::vector<Sample> want;
  std::string log;  // "" for none; "%p" stands for the file's path
};

// A decimal comma fails the number conversion, and the log quotes the field as read.
const Case kCases[] = {
    {"five_fields", "0.52 0.58 0.59 1/467 12345\n", {{"sys.os.loadavg", 0.52}}, ""},
    {"four_fields", "0.52 0.58 0.59 1/467\n", {}, "error parsing %p"},
    {"six_fields", "0.52 0.58 0.59 1/467 12345 9\n", {}, "error parsing %p"},
    {"empty", "", {}, "error parsing %p"},
    {"decimal_comma", "0,52 0,58 0,59 1/467 12345\n", {},
     "error converting [0,52] to float64: parsing \"0,52\": invalid syntax"},
    {"missing", nullptr, {}, "error reading %p: open %p: No such file or directory"},
};

class Loadavg : public HostTest, public testing::WithParamInterface<Case> {};

TEST_P(Loadavg, SendsOneMinuteAverageOfFiveFields) {
  const Case& c = GetParam();
  std::string path = root() + "/proc/loadavg";
  if (c.content) write("proc/loadavg", c.content);
  procLoadavg();
  EXPECT_EQ(samples(), c.want);
  std::vector<std::string> want;
  if (!c.log.empty()) {
    std::string line = c.log;
    // Every "%p" is replaced by the full file path, since the missing-file message names the path
    // twice.
    for (size_t p; (p = line.find("%p")) != std::string::npos;) line.replace(p, 2, path);
    want.push_back(line);
  }
  EXPECT_EQ(log_.lines(), want);
}

INSTANTIATE_TEST_SUITE_P(All, Loadavg, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv::test
