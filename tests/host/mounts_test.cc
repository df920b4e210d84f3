/*
 * Tests mount point selection and filesystem figures. The Mtab cases write an mtab under the
 * fixture root and check which mount points getGoodFSes returns, in file order, after device
 * selection, blank decoding and the fsBlacklist regex. fsFigures turns raw statfs counts into five
 * byte and inode figures that never go below zero. FsReport runs report_fs end to end with statfs
 * answered from a table, checking the samples sent, the paths asked and fsesSeen.
 */
#include "host/mounts.h"

#include <sys/statfs.h>

#include <map>

#include "host_fixture.h"

namespace qv::test {
namespace {

struct MtabCase {
  const char* name;
  const char* mtab;
  const char* blacklist;  // nullptr: none
  std::vector<std::string> want;
};

// A line is kept when its device starts with /dev/ and has more after it, or holds a colon
// followed by a slash, as host:/export and [::1]:/srv do; /dev/, /dev, host:export and
// //server/share are dropped. Only \040 becomes a blank, other backslash sequences stay as
// written, duplicates are kept, and lines with fewer than two fields are skipped.
const MtabCase kMtabCases[] = {
    {"dev_device", "/dev/vda / ext4 rw,relatime 0 0\n", nullptr, {"/"}},
    {"pseudo_and_memory_fs",
     "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n"
     "devtmpfs /dev devtmpfs rw 0 0\n",
     nullptr, {}},
    {"dev_alone_and_shorter", "/dev/ /a x 0 0\n/dev /b x 0 0\n/dev/a /c x 0 0\n", nullptr, {"/c"}},
    {"network_shares",
     "host:/export /mnt/nfs nfs rw 0 0\nhost:export /mnt/x nfs rw 0 0\n"
     "//server/share /mnt/smb cifs rw 0 0\n[::1]:/srv /mnt/v6 nfs4 rw 0 0\n",
     nullptr, {"/mnt/nfs", "/mnt/v6"}},
    {"blank_decoded", "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n", nullptr, {"/mnt/my disk"}},
    {"other_escapes_kept", "/dev/sdb1 /mnt/tab\\011x ext4 rw 0 0\n/dev/sdb2 /a\\\\b x\n", nullptr,
     {"/mnt/tab\\011x", "/a\\\\b"}},
    {"listed_twice", "/dev/vda / ext4 rw 0 0\n/dev/vda / ext4 rw 0 0\n", nullptr, {"/", "/"}},
    {"short_lines", "/dev/vda\n\n   \n/dev/vdb /data\n", nullptr, {"/data"}},
    {"blacklist_unanchored", "/dev/a /boot x\n/dev/b /mnt/boot x\n/dev/c /home x\n", "boot",
     {"/home"}},
    {"blacklist_anchored", "/dev/a /boot x\n/dev/b /mnt/boot x\n", "^/boot", {"/mnt/boot"}},
    {"blacklist_sees_decoded_blank", "/dev/a /mnt/my\\040disk x\n/dev/b /mnt/mine x\n", "my disk",
     {"/mnt/mine"}},
};

class Mtab : public HostTest, public testing::WithParamInterface<MtabCase> {};

TEST_P(Mtab, SelectsDevicesAndDecodesBlanks) {
  const MtabCase& c = GetParam();
  // The blacklist matches anywhere in the decoded mount point unless anchored, so "boot" drops
  // both /boot and /mnt/boot.
  if (c.blacklist) fsBlacklist = std::make_unique<RE2>(c.blacklist);
  write("etc/mtab", c.mtab);
  EXPECT_EQ(getGoodFSes(), c.want);
}

INSTANTIATE_TEST_SUITE_P(All, Mtab, testing::ValuesIn(kMtabCases),
                         [](const auto& i) { return std::string(i.param.name); });

// No mtab is written here, so the read fails; the logged path under root() shows that etc/mtab is
// read relative to the fixture root.
TEST_F(HostTest, UnreadableMtabGivesNoMountPoints) {
  EXPECT_TRUE(getGoodFSes().empty());
  EXPECT_TRUE(log_.contains("error reading file [" + root() + "/etc/mtab]"));
}

struct FigureCase {
  const char* name;
  FsStats in;
  FsFigures want;
};

// 2^63 exceeds int64_t but converts exactly to double, so unsigned_top_bit checks that the counts
// are handled as unsigned.
constexpr uint64_t kTop = uint64_t(1) << 63;

// In plain, used is (100 - 40) x 4096, reserved (40 - 30) x 4096, free 30 x 4096 and inodes used
// 1000 - 600. A difference that would go below zero is clamped to zero: in
// more_available_than_free, bavail 50 exceeds bfree 40, so reserved is 0 and free is 50 x 512.
const FigureCase kFigureCases[] = {
    {"plain", {4096, 100, 40, 30, 1000, 600}, {4096 * 60, 4096 * 10, 4096 * 30, 400, 600}},
    {"no_inodes", {4096, 100, 40, 30, 0, 0}, {4096 * 60, 4096 * 10, 4096 * 30, 0, 0}},
    {"more_available_than_free", {512, 100, 40, 50, 10, 5}, {512 * 60, 0, 512 * 50, 5, 5}},
    {"more_free_than_total", {512, 100, 120, 110, 10, 5}, {0, 512 * 10, 512 * 110, 5, 5}},
    {"more_free_than_total_inodes", {512, 100, 40, 30, 10, 20}, {512 * 60, 512 * 10, 512 * 30, 0, 20}},
    {"unsigned_top_bit", {1, kTop, 0, kTop, 0, kTop}, {double(kTop), 0, double(kTop), 0, double(kTop)}},
};

class Figures : public testing::TestWithParam<FigureCase> {};

TEST_P(Figures, NeverWrapBelowZero) {
  const FigureCase& c = GetParam();
  FsFigures got = fsFigures(c.in);
  EXPECT_EQ(got.bytesUsed, c.want.bytesUsed);
  EXPECT_EQ(got.bytesReserved, c.want.bytesReserved);
  EXPECT_EQ(got.bytesFree, c.want.bytesFree);
  EXPECT_EQ(got.inodesUsed, c.want.inodesUsed);
  EXPECT_EQ(got.inodesFree, c.want.inodesFree);
}

INSTANTIATE_TEST_SUITE_P(All, Figures, testing::ValuesIn(kFigureCases),
                         [](const auto& i) { return std::string(i.param.name); });

// report_fs with a stand-in statfs that answers from a table.
class FsReport : public HostTest {
 protected:
  // Sets the statfs call to nullptr before the base teardown, so the lambda from answerFrom, which
  // captures this fixture, is not left installed.
  void TearDown() override {
    setStatfsCall(nullptr);
    HostTest::TearDown();
  }
  // Records every path asked in asked_ and fills only the six fields used for the figures; a path
  // missing from the table returns -1. The table is captured by value, so it lives as long as the
  // call.
  void answerFrom(std::map<std::string, FsStats> table) {
    setStatfsCall([this, table](const char* path, struct statfs* out) {
      asked_.emplace_back(path);
      auto it = table.find(path);
      if (it == table.end()) return -1;
      out->f_bsize = long(it->second.bsize);
      out->f_blocks = it->second.blocks;
      out->f_bfree = it->second.bfree;
      out->f_bavail = it->second.bavail;
      out->f_files = it->second.files;
      out->f_ffree = it->second.ffree;
      return 0;
    });
  }
  std::vector<std::string> asked_;
};

std::vector<Sample> fsSamples(const std::string& m, double used, double reserved, double free,
                              double iused, double ifree) {
  return {{"sys.fs.bytes.used:" + m, used},    {"sys.fs.bytes.reserved:" + m, reserved},
          {"sys.fs.bytes.free:" + m, free},    {"sys.fs.inodes.used:" + m, iused},
          {"sys.fs.inodes.free:" + m, ifree}};
}

// /gone fails statfs and yields neither samples nor a log line. /data is listed twice, so it is
// asked and reported twice, yet fsesSeen holds it once. statfs receives the decoded path /mnt/my
// disk. For /data, bavail 6 exceeds bfree 5, so reserved is 0.
TEST_F(FsReport, SendsFiveFiguresPerAnsweringMountPoint) {
  write("etc/mtab",
        "/dev/vda / ext4 rw 0 0\n/dev/vdb /data xfs rw 0 0\n/dev/vdc /gone ext4 rw 0 0\n"
        "/dev/vdd /mnt/my\\040disk ext4 rw 0 0\n/dev/vdb /data xfs rw 0 0\n");
  answerFrom({{"/", {4096, 100, 40, 30, 1000, 600}},
              {"/data", {1024, 10, 5, 6, 0, 0}},
              {"/mnt/my disk", {512, 8, 8, 8, 4, 4}}});
  report_fs();
  std::vector<Sample> want;
  for (const auto& part : {fsSamples("/", 4096 * 60, 4096 * 10, 4096 * 30, 400, 600),
                           fsSamples("/data", 1024 * 5, 0, 1024 * 6, 0, 0),
                           fsSamples("/mnt/my disk", 0, 0, 512 * 8, 0, 4),
                           fsSamples("/data", 1024 * 5, 0, 1024 * 6, 0, 0)})
    want.insert(want.end(), part.begin(), part.end());
  EXPECT_EQ(samples(), want);
  EXPECT_EQ(asked_, (std::vector<std::string>{"/", "/data", "/gone", "/mnt/my disk", "/data"}));
  EXPECT_EQ(fsesSeen, (TextSet{"/", "/data", "/mnt/my disk"}));
  EXPECT_TRUE(log_.lines().empty());
}

// The real statfs runs on the fixture root, so only the relation between the figures can be
// checked, not their values.
TEST_F(FsReport, RealStatfsOfAFolder) {
  write("etc/mtab", "/dev/fixture " + root() + " ext4 rw 0 0\n");
  report_fs();
  std::vector<Sample> got = samples();
  ASSERT_EQ(got.size(), 5u);
  struct statfs st;
  ASSERT_EQ(statfs(root().c_str(), &st), 0);
  EXPECT_EQ(got[0].first, "sys.fs.bytes.used:" + root());
  // Used, reserved and free add up to the size, whatever changed meanwhile.
  EXPECT_EQ(got[0].second + got[1].second + got[2].second, double(st.f_bsize) * double(st.f_blocks));
  EXPECT_EQ(fsesSeen, TextSet{root()});
}

}  // namespace
}  // namespace qv::test
