#include "host/host_pass.h"

#include "host/mounts.h"
#include "host_fixture.h"

namespace qv::test {
namespace {

class HostPass : public HostTest {
 protected:
  void TearDown() override {
    setStatfsCall(nullptr);
    HostTest::TearDown();
  }
};

// One pass over a small tree of every file: the areas come in the pass's
// order, each sample once, and nothing is logged outside debug mode.
TEST_F(HostPass, RunsEveryCollectorInOrder) {
  write("proc/meminfo", "MemTotal: 10 kB\nMemFree: 4 kB\n");
  write("proc/diskstats", "   8 0 sda 1 0 2 0 3 0 4 0 0 0 0 0 0 0 0 0 0 0\n");
  write("etc/mtab", "/dev/sda / ext4 rw 0 0\n");
  setStatfsCall([](const char*, struct statfs* out) {
    out->f_bsize = 1;
    return 0;
  });
  write("proc/loadavg", "0.25 0.5 0.75 1/100 999\n");
  write("proc/stat", "cpu 1 2 3 4\ncpu0 1 2 3 4\n");
  write("proc/1/stat", "1 (init) S 0\n");
  write("proc/net/dev", "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  write("proc/net/tcp", "   0: 0100007F:0277 00000000:0000 0A 0\n");
  write("proc/net/tcp6", "");
  write("sys/devices/virtual/thermal/thermal_zone0/temp", "40000\n");

  report_all();
  std::vector<std::string> got;
  for (const auto& s : samples()) got.push_back(s.first);
  std::vector<std::string> want = {
      "sys.mem.used", "sys.mem.free",
      "sys.disk.ops.read:sda", "sys.disk.bytes.read:sda", "sys.disk.ops.write:sda",
      "sys.disk.bytes.write:sda",
      "sys.fs.bytes.used:/", "sys.fs.bytes.reserved:/", "sys.fs.bytes.free:/",
      "sys.fs.inodes.used:/", "sys.fs.inodes.free:/",
      "sys.os.loadavg", "sys.cpu.user", "sys.cpu.sys", "sys.cpu.idle",
      "sys.os.procs.running", "sys.os.procs.sleeping", "sys.os.procs.diskwait",
      "sys.os.procs.zombie", "sys.os.procs.other",
      "sys.net.rx.bytes:eth0", "sys.net.rx.packets:eth0", "sys.net.rx.errors:eth0",
      "sys.net.rx.drops:eth0", "sys.net.tx.bytes:eth0", "sys.net.tx.packets:eth0",
      "sys.net.tx.errors:eth0", "sys.net.tx.drops:eth0",
      "sys.net.tcp.listening", "sys.net.tcp.starting", "sys.net.tcp.established",
      "sys.net.tcp.ending",
      "sys.hw.temp:zone0"};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(disksSeen, TextSet{"sda"});
  EXPECT_EQ(fsesSeen, TextSet{"/"});
  EXPECT_EQ(intfsSeen, TextSet{"eth0"});
  EXPECT_EQ(tempZonesSeen, TextSet{"zone0"});
}

// A collector that ends early does not keep the others from running.
TEST_F(HostPass, EmptyTreeStillSendsWhatAlwaysGoesOut) {
  report_all();
  std::vector<std::string> got;
  for (const auto& s : samples()) got.push_back(s.first);
  // /proc cannot be listed, so no process counts; the TCP totals always go.
  std::vector<std::string> want = {"sys.net.tcp.listening", "sys.net.tcp.starting",
                                   "sys.net.tcp.established", "sys.net.tcp.ending"};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(log_.lines().empty());
}

// Samples carry the agent name and the pass's time.
TEST_F(HostPass, SamplesCarryAgentNameAndTime) {
  write("proc/loadavg", "0.25 0.5 0.75 1/100 999\n");
  auto before = unixSeconds(std::chrono::system_clock::now());
  report_os();
  auto after = unixSeconds(std::chrono::system_clock::now());
  std::vector<Datagram> got = datagrams();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].metric, "sys.os.loadavg");
  EXPECT_EQ(got[0].source, "testagent");
  EXPECT_EQ(got[0].value, 0.25);
  EXPECT_GE(got[0].seconds, before);
  EXPECT_LE(got[0].seconds, after);
}

}  // namespace
}  // namespace qv::test
