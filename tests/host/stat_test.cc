/*
 * Tests procStat, which reads proc/stat under the fixture root and sends CPU times from every
 * aggregate cpu line. getCpuMetric turns each field from ticks into seconds by multiplying by
 * secondsPerTick. The cases check which figures appear for a given field count, how bad fields are
 * logged, and the exact floating results.
 */
#include "host/stat.h"

#include "host_fixture.h"

namespace qv::test {
namespace {

struct Case {
  const char* name;
  const char* content;
  std::vector<Sample> want;  // values in ticks; the test applies secondsPerTick
  std::vector<std::string> log;
};

// Counting the cpu label, five fields give user, sys and idle (fields 1, 3 and 4). Nine or eleven
// fields also give iowait (5), steal (8) and other, the sum of fields 2, 6 and 7. A field that
// fails to parse is logged: a figure of its own is not sent, while a term of other counts as zero.
// cpu0 and cpu1 lines are ignored.
const Case kCases[] = {
    {"eight_fields_first_group_only", "cpu  100 2 300 400 5 6 7\n",
     {{"sys.cpu.user", 100}, {"sys.cpu.sys", 300}, {"sys.cpu.idle", 400}}, {}},
    {"eleven_fields_all_six", "cpu  100 2 300 400 5 6 7 8 9 10\n",
     {{"sys.cpu.user", 100}, {"sys.cpu.sys", 300}, {"sys.cpu.idle", 400},
      {"sys.cpu.iowait", 5}, {"sys.cpu.steal", 8}, {"sys.cpu.other", 2 + 6 + 7}},
     {}},
    {"five_fields", "cpu 1 2 3 4\n", {{"sys.cpu.user", 1}, {"sys.cpu.sys", 3}, {"sys.cpu.idle", 4}},
     {}},
    {"four_fields_nothing", "cpu 1 2 3\n", {}, {}},
    {"per_processor_lines_never", "cpu0 1 2 3 4 5 6 7 8 9 10\ncpu1 1 2 3 4 5 6 7 8 9 10\n", {}, {}},
    {"bad_field_6_counts_zero_in_other", "cpu 1 2 3 4 5 x6 7 8\n",
     {{"sys.cpu.user", 1}, {"sys.cpu.sys", 3}, {"sys.cpu.idle", 4}, {"sys.cpu.iowait", 5},
      {"sys.cpu.steal", 8}, {"sys.cpu.other", 2 + 7}},
     {"error converting cpu field [x6] to int: parsing \"x6\": invalid syntax"}},
    {"bad_user_field_not_sent", "cpu -- 2 3 4\n", {{"sys.cpu.sys", 3}, {"sys.cpu.idle", 4}},
     {"error converting cpu field [--] to int: parsing \"--\": invalid syntax"}},
    {"every_aggregate_line_is_used",
     "cpu 1 2 3 4\nintr 1 2 3\ncpu 10 20 30 40\n",
     {{"sys.cpu.user", 1}, {"sys.cpu.sys", 3}, {"sys.cpu.idle", 4},
      {"sys.cpu.user", 10}, {"sys.cpu.sys", 30}, {"sys.cpu.idle", 40}},
     {}},
};

class CpuStat : public HostTest, public testing::WithParamInterface<Case> {};

TEST_P(CpuStat, SendsAggregateLineInSeconds) {
  const Case& c = GetParam();
  secondsPerTick = 1.0 / 3;  // a reciprocal that is not exact
  write("proc/stat", c.content);
  procStat();
  std::vector<Sample> got = samples();
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].first, c.want[i].first);
    double want = c.want[i].second * secondsPerTick;
    // "other" adds terms that were each turned into seconds first.
    if (got[i].first == "sys.cpu.other") {
      EXPECT_NEAR(got[i].second, want, 1e-12);
    } else {
      EXPECT_EQ(got[i].second, want) << got[i].first;
    }
  }
  EXPECT_EQ(log_.lines(), c.log);
}

INSTANTIATE_TEST_SUITE_P(All, CpuStat, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Saves the global secondsPerTick and restores it at the end, since this plain TEST has no fixture
// to reset it.
TEST(CpuTicks, MultipliesByTheReciprocal) {
  double old = secondsPerTick;
  secondsPerTick = 1.0 / 3;
  // 7 * (1/3) and 7 / 3 differ in the last bit.
  EXPECT_EQ(getCpuMetric("7"), 7 * (1.0 / 3));
  EXPECT_NE(getCpuMetric("7"), 7.0 / 3);
  // With no fixture log here, a LogCapture is opened to see the conversion error for the
  // non-integer field, whose result is 0.
  LogCapture log;
  EXPECT_EQ(getCpuMetric("1.5"), 0);
  EXPECT_TRUE(log.contains("error converting cpu field [1.5] to int"));
  secondsPerTick = old;
}

using CpuStatRead = HostTest;

// With no proc/stat written, the read fails, nothing is sent, and the error names the path under
// root().
TEST_F(CpuStatRead, UnreadableFileSendsNothing) {
  procStat();
  EXPECT_TRUE(samples().empty());
  EXPECT_TRUE(log_.contains("error reading file [" + root() + "/proc/stat]"));
}

}  // namespace
}  // namespace qv::test
