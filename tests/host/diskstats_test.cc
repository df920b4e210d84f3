/*
 * Tests parseDiskLine, isGoodDisk and report_disk. One line of a diskstats table is accepted only
 * if it has at least 14 fields, its name passes the disk filter, and it shows at least one read or
 * write. report_disk reads proc/diskstats below the fixture root, sends four samples per accepted
 * disk and adds each name to disksSeen. HostTest installs the default whitelist pattern before
 * each test.
 */
#include "host/diskstats.h"

#include "host_fixture.h"

namespace qv::test {
namespace {

// A diskstats line of `fields` fields: major, minor, name, then counters in
// which reads, sectors read, writes and sectors written are the given texts.
std::string diskLine(const std::string& name, const std::string& reads, const std::string& sread,
                     const std::string& writes, const std::string& swritten, size_t fields = 14) {
  // Three leading fields plus eleven counters make 14; reads, sectors read, writes and sectors
  // written take the 4th, 6th, 8th and 10th places.
  std::string line = "   8       0 " + name + " " + reads + " 11 " + sread + " 12 " + writes +
                     " 13 " + swritten + " 14 0 15 16";
  // Pads with " 9" fields up to the requested count.
  for (size_t n = 14; n < fields; n++) line += " 9";
  // Drops only the last field, so any count below 14 still gives 13 fields.
  if (fields < 14) line = line.substr(0, line.rfind(' '));
  return line;
}

struct Case {
  const char* name;
  std::string line;
  bool used;
  DiskCounters want;  // name filled in by the test when used
};

// Counters that are not numbers read as 0, values beyond int64 are held at INT64_MAX or INT64_MIN,
// and "+3" reads as 3. When both operation counts are unreadable the disk counts as never used and
// is rejected, even with sector counts of 8.
const Case kCases[] = {
    {"whole_disk_14_fields", diskLine("sda", "5", "40", "6", "48"), true, {"sda", 5, 40, 6, 48}},
    {"18_fields", diskLine("sda", "5", "40", "6", "48", 18), true, {"sda", 5, 40, 6, 48}},
    {"20_fields", diskLine("sda", "5", "40", "6", "48", 20), true, {"sda", 5, 40, 6, 48}},
    {"13_fields", diskLine("sda", "5", "40", "6", "48", 13), false, {}},
    {"partition", diskLine("sda1", "5", "40", "6", "48"), false, {}},
    {"nvme_ends_in_digit", diskLine("nvme0n1", "5", "40", "6", "48"), false, {}},
    {"device_mapper", diskLine("dm-0", "5", "40", "6", "48"), false, {}},
    {"loop", diskLine("loop0", "5", "40", "6", "48"), false, {}},
    {"mmcblk_whitelisted", diskLine("mmcblk0", "5", "40", "6", "48"), true, {"mmcblk0", 5, 40, 6, 48}},
    {"xvda1_whitelisted", diskLine("xvda1", "5", "40", "6", "48"), true, {"xvda1", 5, 40, 6, 48}},
    {"mmcblk_partition", diskLine("mmcblk0p1", "5", "40", "6", "48"), false, {}},
    {"one_digit_name", diskLine("7", "5", "40", "6", "48"), true, {"7", 5, 40, 6, 48}},
    {"never_read_or_written", diskLine("sdb", "0", "0", "0", "0"), false, {}},
    {"one_write_only", diskLine("sdb", "0", "0", "1", "8"), true, {"sdb", 0, 0, 1, 8}},
    {"one_read_only", diskLine("sdb", "1", "8", "0", "0"), true, {"sdb", 1, 8, 0, 0}},
    {"bad_counter_is_zero", diskLine("sdb", "5", "x", "6", "4.5"), true, {"sdb", 5, 0, 6, 0}},
    {"beyond_range_is_bound", diskLine("sdb", "99999999999999999999", "-99999999999999999999", "0", "+3"),
     true, {"sdb", INT64_MAX, INT64_MIN, 0, 3}},
    {"bad_op_counts_as_none", diskLine("sdb", "x", "8", "-", "8"), false, {}},
    {"blank_line", "", false, {}},
};

class DiskLine : public HostTest, public testing::WithParamInterface<Case> {};

TEST_P(DiskLine, TakesWholeDisksOfAtLeast14Fields) {
  const Case& c = GetParam();
  DiskCounters got;
  // The line is streamed on failure so the failing input shows in the output.
  ASSERT_EQ(parseDiskLine(c.line, got), c.used) << c.line;
  if (!c.used) return;
  EXPECT_EQ(got.name, c.want.name);
  EXPECT_EQ(got.reads, c.want.reads);
  EXPECT_EQ(got.sectorsRead, c.want.sectorsRead);
  EXPECT_EQ(got.writes, c.want.writes);
  EXPECT_EQ(got.sectorsWritten, c.want.sectorsWritten);
}

INSTANTIATE_TEST_SUITE_P(All, DiskLine, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

using DiskFilter = HostTest;

// The pattern only has to occur somewhere in the name, so "nvme" also accepts a partition like
// nvme0n1p2, and replacing the default pattern drops mmcblk0.
TEST_F(DiskFilter, ConfiguredWhitelistMatchesAnywhere) {
  diskWhitelist = std::make_unique<RE2>("nvme|md");
  EXPECT_TRUE(isGoodDisk("nvme0n1"));
  EXPECT_TRUE(isGoodDisk("md127"));
  EXPECT_FALSE(isGoodDisk("sda1"));
  DiskCounters d;
  EXPECT_TRUE(parseDiskLine(diskLine("nvme0n1p2", "1", "1", "1", "1"), d));
  EXPECT_FALSE(parseDiskLine(diskLine("mmcblk0", "1", "1", "1", "1"), d));
}

using DiskReport = HostTest;

TEST_F(DiskReport, SendsFourSamplesPerDiskInBytes) {
  write("proc/diskstats",
        diskLine("loop0", "0", "0", "0", "0", 20) + "\n" +
        diskLine("vda", "16084", "8", "2031", "759488", 20) + "\n" +
        diskLine("vda1", "100", "8", "2", "16", 20) + "\n" +
        diskLine("sdb", "0", "0", "0", "0", 20) + "\n" +
        diskLine("sdc", "1", "2", "0", "0", 13) + "\n");
  report_disk();
  // Bytes are sectors times 512: 8 sectors read give 4096 and 759488 sectors written give
  // 388857856.
  std::vector<Sample> want = {{"sys.disk.ops.read:vda", 16084}, {"sys.disk.bytes.read:vda", 4096},
                              {"sys.disk.ops.write:vda", 2031},
                              {"sys.disk.bytes.write:vda", 759488.0 * 512}};
  EXPECT_EQ(samples(), want);
  EXPECT_EQ(disksSeen, TextSet{"vda"});
  // loop0, vda1, the unused sdb and the 13-field sdc are skipped without any log line.
  EXPECT_TRUE(log_.lines().empty());

  // A disk that has since done its first read joins; vda stays once.
  write("proc/diskstats", diskLine("vda", "16085", "8", "2031", "759488", 20) + "\n" +
                              diskLine("sdb", "1", "8", "0", "0", 20) + "\n");
  report_disk();
  // Four samples each for vda and sdb; the set keeps vda once across both passes.
  EXPECT_EQ(samples().size(), 8u);
  EXPECT_EQ(disksSeen, (TextSet{"sdb", "vda"}));
}

TEST_F(DiskReport, UnreadableFileSendsNothing) {
  report_disk();
  EXPECT_TRUE(samples().empty());
  EXPECT_TRUE(disksSeen.empty());
  // A missing file sends nothing, leaves disksSeen empty and logs the full path.
  EXPECT_TRUE(log_.contains("error reading file [" + root() + "/proc/diskstats]"));
}

}  // namespace
}  // namespace qv::test
