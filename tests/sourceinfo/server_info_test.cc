/*
 * Tests infoGetServerFrom, infoGetServer and getServerInfo, which fill SourceInfo's ServerInfo
 * with processor count and model, operating system, host name and interfaces. The fixture builds a
 * temporary root with proc/cpuinfo, etc/redhat-release and an executable bin/lsb_release. It puts
 * bin first on PATH and points the global systemPaths() at that root, restoring both in TearDown.
 * Tests pass a listInterfaces function through ServerSources to control the interface list, or
 * point every source at an empty folder to show that failures still leave a ServerInfo.
 */
#include "sourceinfo/server_info.h"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/settings.h"
#include "support/private_network.h"
#include "support/test_support.h"
#include "support/uts_namespace.h"

namespace qv::test {
namespace {

std::string thisHostName() {
  char name[256] = {};
  // The buffer is zero-filled and one byte is kept back from gethostname, so the result ends in a
  // NUL even when the name fills the rest.
  EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
  return name;
}

// A fixture root with a processor file, release files and a stand-in
// lsb_release first on PATH; systemPaths() points into it.
class ServerInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    oldPaths_ = systemPaths();
    std::string bin = root_.mkdir("bin");
    std::string tool = root_.write("bin/lsb_release",
                                   "#!/bin/sh\nprintf 'Description:\\tExample OS 20.04 LTS\\n'\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
    // Two processor blocks with one model name give CPUCount 2 and that name as CPUModel.
    root_.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Example CPU\n\n"
                                "processor\t: 1\nmodel name\t: Example CPU\n");
    root_.write("etc/redhat-release", "Example Linux release 8.3 (Core)\n");
    // systemPaths() returns a reference to shared state that the real entry point reads, so it is
    // swapped here and put back in TearDown.
    systemPaths() = SystemPaths::under(root_.path());
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    systemPaths() = oldPaths_;
  }

  TempDir root_;

 private:
  std::string oldPath_;
  SystemPaths oldPaths_;
};

TEST_F(ServerInfoTest, FillsEveryFactFromItsSource) {
  ServerSources sources;
  sources.listInterfaces = [](std::vector<IfAddrEntry>& out) {
    out = {{"lo", IFF_UP | IFF_LOOPBACK, AF_INET, {127, 0, 0, 1}, {255, 0, 0, 0}},
           {"eth0", IFF_UP, AF_INET, {192, 168, 1, 10}, {255, 255, 255, 0}}};
    return Error();
  };
  SourceInfo info;
  infoGetServerFrom(info, sources);
  ASSERT_TRUE(info.ServerInfo);
  const ServerInfo& s = *info.ServerInfo;
  EXPECT_EQ(s.CPUCount, 2);
  EXPECT_EQ(s.CPUModel, "Example CPU");
  EXPECT_EQ(s.OS, "Linux, Example OS 20.04 LTS");
  EXPECT_EQ(s.Hostname, thisHostName());
  ASSERT_EQ(s.Interfaces.size(), 1u);
  EXPECT_EQ(s.Interfaces[0].Name, "eth0");
  EXPECT_EQ(s.Interfaces[0].Addrs, std::vector<std::string>{"192.168.1.10/24"});
}

// 64 bytes, the longest host name Linux allows, is the name the report gives.
TEST_F(ServerInfoTest, LongestHostNameIsSentWhole) {
  // 1 + 62 + 1 = 64 characters, with distinct ends so that a cut at either side would show.
  const std::string name = "h" + std::string(62, '6') + "z";
  std::optional<std::string> got = withHostName(name, [] {
    ServerSources sources;
    sources.listInterfaces = nullptr;
    SourceInfo info;
    infoGetServerFrom(info, sources);
    return info.ServerInfo->Hostname;
  });
  // withHostName gives no value when no private UTS namespace can be entered, and the test is then
  // skipped, not failed.
  if (!got) GTEST_SKIP() << "no private UTS namespace here";
  EXPECT_EQ(*got, name);
}

TEST_F(ServerInfoTest, InterfaceListFailureLeavesOtherFacts) {
  ServerSources sources;
  sources.listInterfaces = [](std::vector<IfAddrEntry>& out) {
    // These entries are filled in before the error and must be discarded: Interfaces stays empty
    // while the file-based facts remain.
    out = {{"eth0", IFF_UP, AF_INET, {10, 0, 0, 1}, {255, 0, 0, 0}}};  // not to be used
    return Error::of("getifaddrs: Operation not permitted");
  };
  SourceInfo info;
  infoGetServerFrom(info, sources);
  ASSERT_TRUE(info.ServerInfo);
  EXPECT_EQ(info.ServerInfo->CPUCount, 2);
  EXPECT_EQ(info.ServerInfo->OS, "Linux, Example OS 20.04 LTS");
  EXPECT_EQ(info.ServerInfo->Hostname, thisHostName());
  EXPECT_TRUE(info.ServerInfo->Interfaces.empty());
}

TEST_F(ServerInfoTest, EverySourceFailingStillGivesServerInfo) {
  TempDir empty;
  ServerSources sources;
  sources.paths = SystemPaths::under(empty.path());
  // A command containing a slash is run without a search of PATH, so naming a missing file here
  // keeps the lsb_release script on PATH from being used.
  sources.releaseTool.command = empty.path() + "/lsb_release";
  sources.listInterfaces = [](std::vector<IfAddrEntry>&) { return Error::of("no list"); };
  SourceInfo info;
  infoGetServerFrom(info, sources);
  ASSERT_TRUE(info.ServerInfo);
  // CPUCount 0 and empty strings are what failed sources yield; Hostname is not checked here.
  EXPECT_EQ(info.ServerInfo->CPUCount, 0);
  EXPECT_EQ(info.ServerInfo->CPUModel, "");
  EXPECT_EQ(info.ServerInfo->OS, "");
  EXPECT_TRUE(info.ServerInfo->Interfaces.empty());
}

// The real entry point over systemPaths(), the search path and this host's
// interfaces; an earlier ServerInfo is replaced whole.
TEST_F(ServerInfoTest, InfoGetServerMakesServerInfoAnew) {
  SourceInfo info;
  info.Version = 1;
  // The earlier ServerInfo, with CPUCount 99 and AWSInfo set, must be gone afterwards, while
  // Version, outside it, is kept.
  info.ServerInfo.emplace();
  info.ServerInfo->CPUCount = 99;
  info.ServerInfo->AWSInfo.emplace();
  infoGetServer(info);
  EXPECT_EQ(info.Version, 1);
  ASSERT_TRUE(info.ServerInfo);
  const ServerInfo& s = *info.ServerInfo;
  EXPECT_EQ(s.CPUCount, 2);
  EXPECT_EQ(s.OS, "Linux, Example OS 20.04 LTS");
  EXPECT_EQ(s.Hostname, thisHostName());
  EXPECT_FALSE(s.AWSInfo);
  // Interfaces vary by host, so only the rules are checked: no loopback, and each listed interface
  // has at least one address.
  for (const InterfaceInfo& i : s.Interfaces) {
    EXPECT_NE(i.Name, "lo");
    EXPECT_FALSE(i.Addrs.empty()) << i.Name;
  }
}

// The probes ask 169.254.169.254 and metadata.google.internal: only inside
// the private network, where neither can reach a real service.
TEST_F(ServerInfoTest, GetServerInfoHasVersionAndServerFacts) {
  QV_REQUIRE_PRIVATE_NETWORK();
  SourceInfo info = getServerInfo();
  EXPECT_EQ(info.Version, 1);
  EXPECT_EQ(info.AgentVersion, "1.13.1");
  EXPECT_FALSE(info.URLCheckInfo);
  ASSERT_TRUE(info.ServerInfo);
  EXPECT_EQ(info.ServerInfo->CPUCount, 2);
  EXPECT_EQ(info.ServerInfo->OS, "Linux, Example OS 20.04 LTS");
  // At most one of the three cloud facts may be set.
  int clouds = bool(info.ServerInfo->AWSInfo) + bool(info.ServerInfo->DOInfo) +
               bool(info.ServerInfo->GCPInfo);
  EXPECT_LE(clouds, 1);
}

}  // namespace
}  // namespace qv::test
