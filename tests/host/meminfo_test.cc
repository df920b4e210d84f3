/*
 * Tests meminfo in two steps, then both together. parseMeminfo reads "name: count kB" lines into a
 * MemInfo, scaling by 1024, and leaves each figure absent when its line is missing. reportMeminfo
 * sends the figures that are present and updates hasSwap. procMeminfo runs both on proc/meminfo
 * below the fixture root.
 */
#include "host/meminfo.h"

#include "host_fixture.h"

namespace qv::test {
namespace {

constexpr double kKiB = 1024;

struct ParseCase {
  const char* name;
  const char* text;
  MemInfo want;
  const char* log;  // expected log line, or "" for none
};

// {} marks a figure as absent. Lines without a "kB" unit, with another unit or with a fourth field
// are ignored, and a repeated name keeps its last value. A bad value is logged even for a name
// that is not used, and parsing goes on.
const ParseCase kParseCases[] = {
    {"all_lines",
     "MemTotal:  1000 kB\nMemFree: 400 kB\nBuffers: 50 kB\nCached: 150 kB\n"
     "SwapTotal: 20 kB\nSwapFree: 5 kB\n",
     {1000 * kKiB, 400 * kKiB, 50 * kKiB, 150 * kKiB, 20 * kKiB, 5 * kKiB}, ""},
    {"without_cached", "MemTotal: 1000 kB\nMemFree: 400 kB\nBuffers: 50 kB\n",
     {1000 * kKiB, 400 * kKiB, 50 * kKiB, {}, {}, {}}, ""},
    {"count_without_unit_or_other_unit", "MemFree: 7\nBuffers: 3 MB\nCached: 1 kB extra\n",
     {}, ""},
    {"later_line_wins", "MemFree: 1 kB\nMemFree: 2 kB\n", {{}, 2 * kKiB, {}, {}, {}, {}}, ""},
    {"bad_value_logged_and_left_out", "MemFree: 1x kB\n", {},
     "error parsing value [1x]: parsing \"1x\": invalid syntax"},
    {"unused_line_is_still_checked", "HugePages: -- kB\nMemFree: 2 kB\n",
     {{}, 2 * kKiB, {}, {}, {}, {}}, "error parsing value [--]: parsing \"--\": invalid syntax"},
};

class MeminfoParse : public HostTest, public testing::WithParamInterface<ParseCase> {};

TEST_P(MeminfoParse, TakesKbLinesOfThreeFields) {
  const ParseCase& c = GetParam();
  LineSource lines = linesOf(c.text);
  MemInfo got = parseMeminfo(lines);
  EXPECT_EQ(got.total, c.want.total);
  EXPECT_EQ(got.free, c.want.free);
  EXPECT_EQ(got.buffers, c.want.buffers);
  EXPECT_EQ(got.cached, c.want.cached);
  EXPECT_EQ(got.swapTotal, c.want.swapTotal);
  EXPECT_EQ(got.swapFree, c.want.swapFree);
  std::vector<std::string> wantLog;
  if (*c.log) wantLog.push_back(c.log);
  EXPECT_EQ(log_.lines(), wantLog);
}

INSTANTIATE_TEST_SUITE_P(All, MeminfoParse, testing::ValuesIn(kParseCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct ReportCase {
  const char* name;
  MemInfo info;
  bool swapBefore;
  std::vector<Sample> want;
  bool swapAfter;
};

// Used memory is total minus free, buffers and cached, with absent figures counted as 0: 1000 -
// 400 - 50 - 150 = 400, or 0 - 400 - 50 - 150 = -600 without MemTotal. Swap used is 20 - 5 = 15. A
// swap total of 0 clears hasSwap, a nonzero one sets it, and a missing SwapFree leaves the flag as
// it was and sends no swap sample.
const ReportCase kReportCases[] = {
    {"everything", {1000, 400, 50, 150, 20, 5}, false,
     {{"sys.mem.used", 400}, {"sys.mem.free", 400}, {"sys.mem.buffers", 50},
      {"sys.mem.cached", 150}, {"sys.mem.swap.used", 15}},
     true},
    {"without_cached", {1000, 400, 50, {}, {}, {}}, false,
     {{"sys.mem.used", 550}, {"sys.mem.free", 400}, {"sys.mem.buffers", 50}}, false},
    {"without_memtotal", {{}, 400, 50, 150, {}, {}}, false,
     {{"sys.mem.used", -600}, {"sys.mem.free", 400}, {"sys.mem.buffers", 50},
      {"sys.mem.cached", 150}},
     false},
    {"nothing_stored_still_sends_used", {}, false, {{"sys.mem.used", 0}}, false},
    {"swap_off_clears_flag", {10, 5, {}, {}, 0, 0}, true,
     {{"sys.mem.used", 5}, {"sys.mem.free", 5}}, false},
    {"swap_total_only_nonzero", {10, 5, {}, {}, 8, 0}, false,
     {{"sys.mem.used", 5}, {"sys.mem.free", 5}, {"sys.mem.swap.used", 8}}, true},
    {"missing_swapfree_keeps_flag_on", {10, 5, {}, {}, 8, {}}, true,
     {{"sys.mem.used", 5}, {"sys.mem.free", 5}}, true},
    {"missing_swapfree_keeps_flag_off", {10, 5, {}, {}, 8, {}}, false,
     {{"sys.mem.used", 5}, {"sys.mem.free", 5}}, false},
};

class MeminfoReport : public HostTest, public testing::WithParamInterface<ReportCase> {};

TEST_P(MeminfoReport, SendsPresentFiguresAndTracksSwap) {
  const ReportCase& c = GetParam();
  hasSwap = c.swapBefore;
  reportMeminfo(c.info, std::chrono::system_clock::now());
  EXPECT_EQ(samples(), c.want);
  EXPECT_EQ(hasSwap, c.swapAfter);
}

INSTANTIATE_TEST_SUITE_P(All, MeminfoReport, testing::ValuesIn(kReportCases),
                         [](const auto& i) { return std::string(i.param.name); });

using MeminfoRead = HostTest;

TEST_F(MeminfoRead, ReadsTheFixtureFileInBytes) {
  write("proc/meminfo",
        "MemTotal:        8000 kB\nMemFree:         1000 kB\nMemAvailable:    5000 kB\n"
        "Buffers:          100 kB\nCached:          2000 kB\nSwapCached:         0 kB\n"
        "SwapTotal:       4000 kB\nSwapFree:        3000 kB\nHugePages_Total:       0\n");
  procMeminfo();
  // 8000 - 1000 - 100 - 2000 = 4900 kB used, and 4000 - 3000 = 1000 kB of swap used.
  std::vector<Sample> want = {{"sys.mem.used", 4900 * kKiB}, {"sys.mem.free", 1000 * kKiB},
                              {"sys.mem.buffers", 100 * kKiB}, {"sys.mem.cached", 2000 * kKiB},
                              {"sys.mem.swap.used", 1000 * kKiB}};
  EXPECT_EQ(samples(), want);
  EXPECT_TRUE(hasSwap);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MeminfoRead, UnreadableFileSendsNothingAndKeepsSwapFlag) {
  hasSwap = true;
  procMeminfo();
  EXPECT_TRUE(samples().empty());
  // A read failure leaves hasSwap unchanged and logs a single line with the path and the system
  // error.
  EXPECT_TRUE(hasSwap);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0], "error reading file [" + root() + "/proc/meminfo]: open " + root() +
                                 "/proc/meminfo: No such file or directory");
}

}  // namespace
}  // namespace qv::test
