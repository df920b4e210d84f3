/*
 * Tests how buildAgentReport turns the four global seen-sets, hasSwap, agentName and a list of log
 * names into the graph list of agentReport, and how dashSignature joins the same members into one
 * text. Before each test the fixture saves and clears every one of those globals, and afterwards
 * it restores them, so a test starts from nothing and fills in only what it needs. In the expected
 * graph order, load, CPU, temperatures, memory and processes come first. Per-disk,
 * per-mount-point, TCP, per-interface, swap and per-log HTTP graphs follow, with each set's
 * members in byte order. A table of rows checks every graph's style numbers and metric names, and
 * further tests cover grouping, rebuilding, duplicates across sets and lists longer than twenty
 * graphs.
 */
#include "host/dashboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_pass.h"
#include "models/json.h"
#include "runtime/settings.h"

namespace qv::test {
namespace {

using Names = std::vector<std::string>;

// Gives each test empty seen-sets, no swap and a known agent name, and puts
// the program's own values back afterwards.
class Dashboard : public testing::Test {
 protected:
  void SetUp() override {
    // saved_ holds the sets in the same order as sets() returns them, because TearDown restores
    // them by index; reordering one list without the other would put the wrong names back into
    // each global.
    saved_ = {disksSeen, fsesSeen, intfsSeen, tempZonesSeen};
    oldSwap_ = hasSwap;
    oldName_ = agentName;
    oldReport_ = agentReport;
    // Clearing goes through pointers so the globals themselves are emptied, since buildAgentReport
    // and dashSignature read them directly.
    for (TextSet* s : sets()) s->clear();
    hasSwap = false;
    agentName = "testagent";
    // A fresh report lets a test that calls only the append functions count exactly its own
    // graphs.
    agentReport = AgentReport{};
  }
  void TearDown() override {
    std::vector<TextSet*> s = sets();
    for (size_t i = 0; i < s.size(); i++) *s[i] = saved_[i];
    hasSwap = oldSwap_;
    agentName = oldName_;
    agentReport = oldReport_;
  }

  // The host of the worked example: 18 graphs.
  static void exampleHost() {
    // With the single log "web" this yields 5 fixed + 1 temperature + 2 disk + 2 filesystem + 3
    // interface + 1 swap + 4 HTTP graphs = 18.
    tempZonesSeen = {"zone0", "zone1"};
    disksSeen = {"sda"};
    fsesSeen = {"/"};
    intfsSeen = {"eth0"};
    hasSwap = true;
  }

  static Names titles() {
    Names out;
    // Titles are taken in list order, so a comparison checks order as well as presence.
    for (const Graph& g : agentReport.Graphs) out.push_back(g.Name);
    return out;
  }
  static Names metricsOf(const Graph& g) {
    Names out;
    for (const GraphMetric& m : g.Metrics) out.push_back(m.Metric);
    return out;
  }
  static const Graph* find(const std::string& title) {
    for (const Graph& g : agentReport.Graphs) {
      // Returns the first graph with that exact title, or nullptr when there is none, which the
      // swap test uses to prove absence.
      if (g.Name == title) return &g;
    }
    return nullptr;
  }

 private:
  // Must list the globals in the same order SetUp copies them into saved_.
  static std::vector<TextSet*> sets() {
    return {&disksSeen, &fsesSeen, &intfsSeen, &tempZonesSeen};
  }
  std::vector<TextSet> saved_;
  bool oldSwap_ = false;
  std::string oldName_;
  AgentReport oldReport_;
};

TEST_F(Dashboard, NothingSeenGivesTheFiveFixedGraphs) {
  buildAgentReport({});
  EXPECT_EQ(agentReport.Source, "testagent");
  // No zones means no temperature graph, and no disks, mount points, interfaces, swap or logs
  // means only the five graphs every report has.
  EXPECT_EQ(titles(), (Names{"Load Average", "CPU Usage", "Memory Usage", "Processes",
                             "TCP Connections"}));
  // The list is expected to reserve room for at least 20 graphs even when only five are filled.
  EXPECT_GE(agentReport.Graphs.capacity(), 20u);
  // No members in any set and no logs give an empty signature, with no separators.
  EXPECT_EQ(dashSignature({}), "");
}

// The first graph as the server receives it, thresholds left out.
TEST_F(Dashboard, LoadAverageGraphAsJson) {
  agentName = "localhost";
  buildAgentReport({});
  // Only the first graph is kept so the expected text stays short.
  agentReport.Graphs.resize(1);
  std::string out;
  // writeJson is expected to return false when it has written the text.
  ASSERT_FALSE(writeJson(agentReport, out));
  // Load Average has every style number zero and noneg false, and its metric repeats the agent
  // name as its source.
  EXPECT_EQ(out,
            "{\"source\":\"localhost\",\"graphs\":[{\"id\":0,\"dashid\":0,\"gtype\":0,"
            "\"interval\":0,\"ptype\":0,\"name\":\"Load Average\",\"metrics\":[{\"stype\":0,"
            "\"source\":\"localhost\",\"metric\":\"sys.os.loadavg\",\"ctype\":0}],"
            "\"noneg\":false}]}");
}

TEST_F(Dashboard, WorkedExampleTitlesAndSignature) {
  exampleHost();
  buildAgentReport({"web"});
  EXPECT_EQ(titles(), (Names{"Load Average",
                             "CPU Usage",
                             "System Temperatures",
                             "Memory Usage",
                             "Processes",
                             "Disk IOPS - /dev/sda",
                             "Disk Throughput - /dev/sda",
                             "Filesystem Usage - /",
                             "Filesystem Inodes - /",
                             "TCP Connections",
                             "Network Bandwidth - eth0",
                             "Network Packets - eth0",
                             "Network Errors - eth0",
                             "Swap Usage",
                             "HTTP Response Code (web)",
                             "HTTP Requests Per Second (web)",
                             "HTTP Unique Visitors Per Second (web)",
                             "HTTP Sent Per Second (web)"}));
  // Members are joined with '#' in the order zones, disks, mount points, interfaces, then logs;
  // titles and the swap flag play no part.
  EXPECT_EQ(dashSignature({"web"}), "zone0#zone1#sda#/#eth0#web");
}

// Every graph of the worked example, field by field.
struct Row {
  const char* name;
  const char* title;
  uint64_t gtype, interval, ptype;
  bool noneg;
  Names metrics;
};

// The rows must stay in the order the graphs are built, because the test finds a row's index here
// and reads the graph at that index. ptype 1 marks a stacked-area graph and gtype 1 with interval
// 1 a per-second one, as the append test below shows; in a built report every per-second graph
// also has noneg true.
const Row kRows[] = {
    {"load", "Load Average", 0, 0, 0, false, {"sys.os.loadavg"}},
    {"cpu", "CPU Usage", 1, 1, 1, true,
     {"sys.cpu.user", "sys.cpu.sys", "sys.cpu.iowait", "sys.cpu.steal", "sys.cpu.other",
      "sys.cpu.idle"}},
    {"temp", "System Temperatures", 0, 0, 0, false, {"sys.hw.temp:zone0", "sys.hw.temp:zone1"}},
    {"memory", "Memory Usage", 0, 0, 1, false,
     {"sys.mem.used", "sys.mem.free", "sys.mem.buffers", "sys.mem.cached"}},
    {"procs", "Processes", 0, 0, 1, false,
     {"sys.os.procs.running", "sys.os.procs.sleeping", "sys.os.procs.diskwait",
      "sys.os.procs.zombie", "sys.os.procs.other"}},
    {"disk_iops", "Disk IOPS - /dev/sda", 1, 1, 0, true,
     {"sys.disk.ops.read:sda", "sys.disk.ops.write:sda"}},
    {"disk_bytes", "Disk Throughput - /dev/sda", 1, 1, 0, true,
     {"sys.disk.bytes.read:sda", "sys.disk.bytes.write:sda"}},
    {"fs_usage", "Filesystem Usage - /", 0, 0, 1, false,
     {"sys.fs.bytes.used:/", "sys.fs.bytes.reserved:/", "sys.fs.bytes.free:/"}},
    {"fs_inodes", "Filesystem Inodes - /", 0, 0, 1, false,
     {"sys.fs.inodes.used:/", "sys.fs.inodes.free:/"}},
    {"tcp", "TCP Connections", 0, 0, 1, false,
     {"sys.net.tcp.listening", "sys.net.tcp.starting", "sys.net.tcp.established",
      "sys.net.tcp.ending"}},
    {"net_bytes", "Network Bandwidth - eth0", 1, 1, 1, true,
     {"sys.net.rx.bytes:eth0", "sys.net.tx.bytes:eth0"}},
    {"net_packets", "Network Packets - eth0", 1, 1, 1, true,
     {"sys.net.rx.packets:eth0", "sys.net.tx.packets:eth0"}},
    {"net_errors", "Network Errors - eth0", 1, 1, 0, true,
     {"sys.net.rx.errors:eth0", "sys.net.rx.drops:eth0", "sys.net.tx.errors:eth0",
      "sys.net.tx.drops:eth0"}},
    {"swap", "Swap Usage", 0, 0, 0, false, {"sys.mem.swap.used"}},
    {"http_codes", "HTTP Response Code (web)", 0, 0, 1, false,
     {"httpd.response.1xx:web", "httpd.response.2xx:web", "httpd.response.3xx:web",
      "httpd.response.4xx:web", "httpd.response.5xx:web"}},
    {"http_requests", "HTTP Requests Per Second (web)", 0, 0, 0, false,
     {"httpd.requests.persec:web"}},
    {"http_visitors", "HTTP Unique Visitors Per Second (web)", 0, 0, 0, false,
     {"httpd.uniqueips.persec:web"}},
    {"http_sent", "HTTP Sent Per Second (web)", 0, 0, 0, false, {"httpd.sentbytes.persec:web"}},
};

// Joins the fixture with the row parameter, so each row runs with the globals saved and restored.
class DashboardRow : public Dashboard, public testing::WithParamInterface<Row> {};

TEST_P(DashboardRow, StyleFlagAndMetrics) {
  const Row& row = GetParam();
  exampleHost();
  buildAgentReport({"web"});
  // Checking the size first keeps the index lookup below from reading past the end of Graphs.
  ASSERT_EQ(agentReport.Graphs.size(), std::size(kRows));
  size_t index = 0;  // the row's place in the table is the graph's place in the list
  while (std::string(kRows[index].name) != row.name) index++;
  const Graph& g = agentReport.Graphs[index];
  EXPECT_EQ(g.Name, row.title);
  EXPECT_EQ(g.Id, 0u);
  EXPECT_EQ(g.DashId, 0u);
  EXPECT_EQ(g.GraphType, row.gtype);
  EXPECT_EQ(g.Interval, row.interval);
  EXPECT_EQ(g.PlotType, row.ptype);
  EXPECT_EQ(g.NoNeg, row.noneg);
  EXPECT_EQ(metricsOf(g), row.metrics);
  // Every metric gets source type 0, combine type 0, no thresholds, and the agent name current at
  // build time as its source.
  for (const GraphMetric& m : g.Metrics) {
    EXPECT_EQ(m.SourceType, 0u);
    EXPECT_EQ(m.Source, "testagent");
    EXPECT_EQ(m.CombineType, 0u);
    EXPECT_TRUE(m.Thresholds.empty());
  }
}

// Row names become test names, so they must stay unique and consist only of letters, digits and
// underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(All, DashboardRow, testing::ValuesIn(kRows),
                         [](const auto& i) { return std::string(i.param.name); });

// Each of the four append functions fixes one style triple, and none sets NoNeg, unlike the
// per-second graphs of a built report.
TEST_F(Dashboard, AppendOperationsFixTheStyleAndNeverNoNeg) {
  addLinesGraph("a", {"m"});
  addStackedAreaGraph("b", {});
  addPerSecLinesGraph("c", {"m1", "m2"});
  addPerSecStackedAreaGraph("d", {"m"});
  ASSERT_EQ(agentReport.Graphs.size(), 4u);
  // One row per append call, in call order, as {GraphType, Interval, PlotType}.
  const uint64_t want[4][3] = {{0, 0, 0}, {0, 0, 1}, {1, 1, 0}, {1, 1, 1}};
  for (size_t i = 0; i < 4; i++) {
    const Graph& g = agentReport.Graphs[i];
    SCOPED_TRACE(g.Name);
    EXPECT_EQ(g.GraphType, want[i][0]);
    EXPECT_EQ(g.Interval, want[i][1]);
    EXPECT_EQ(g.PlotType, want[i][2]);
    EXPECT_FALSE(g.NoNeg);
  }
  EXPECT_EQ(metricsOf(agentReport.Graphs[2]), (Names{"m1", "m2"}));
  // An empty metric list is accepted and gives a graph with no metrics.
  EXPECT_TRUE(agentReport.Graphs[1].Metrics.empty());
}

TEST_F(Dashboard, MetricConfigHoldsOneEntryPerName) {
  // Duplicates and input order are both kept, and the capacity equals the input size exactly, so
  // the vector is sized once for the list.
  std::vector<GraphMetric> three = makeMetricConfig({"b", "a", "b"});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.capacity(), 3u);
  EXPECT_EQ(three[0].Metric, "b");
  EXPECT_EQ(three[1].Metric, "a");
  EXPECT_EQ(three[2].Metric, "b");
  EXPECT_TRUE(makeMetricConfig({}).empty());
}

TEST_F(Dashboard, InstancesAreGroupedByMember) {
  disksSeen = {"sdb", "sda"};
  intfsSeen = {"eth1", "eth0"};
  buildAgentReport({});
  // Graphs are grouped per member: both disk graphs of sda come before those of sdb, and all three
  // interface graphs of eth0 before eth1.
  EXPECT_EQ(titles(), (Names{"Load Average", "CPU Usage", "Memory Usage", "Processes",
                             "Disk IOPS - /dev/sda", "Disk Throughput - /dev/sda",
                             "Disk IOPS - /dev/sdb", "Disk Throughput - /dev/sdb",
                             "TCP Connections", "Network Bandwidth - eth0",
                             "Network Packets - eth0", "Network Errors - eth0",
                             "Network Bandwidth - eth1", "Network Packets - eth1",
                             "Network Errors - eth1"}));
  // Index 6 is the first sdb graph: four fixed graphs precede the disks, then the two of sda.
  EXPECT_EQ(metricsOf(agentReport.Graphs[6]),
            (Names{"sys.disk.ops.read:sdb", "sys.disk.ops.write:sdb"}));
  // The signature follows set order, not the order the members were assigned in.
  EXPECT_EQ(dashSignature({}), "sda#sdb#eth0#eth1");
}

TEST_F(Dashboard, MembersInByteOrder) {
  // Byte order, not numeric: "zone10" sorts before "zone2" because '1' is below '2'.
  tempZonesSeen = {"zone2", "zone10", "zone0"};
  // Unsorted as handed in; 0xC3 (é) sorts after every ASCII letter.
  const Names logs = {"\xc3\xa9t\xc3\xa9", "api", "zeta", "Shop"};
  buildAgentReport(logs);
  const Graph* temp = find("System Temperatures");
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(metricsOf(*temp),
            (Names{"sys.hw.temp:zone0", "sys.hw.temp:zone10", "sys.hw.temp:zone2"}));
  Names codes;
  for (const std::string& t : titles()) {
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (t.rfind("HTTP Response Code (", 0) == 0) codes.push_back(t);
  }
  // Uppercase 'S' sorts before lowercase 'a' in byte order, so "Shop" comes first.
  EXPECT_EQ(codes, (Names{"HTTP Response Code (Shop)", "HTTP Response Code (api)",
                          "HTTP Response Code (zeta)",
                          "HTTP Response Code (\xc3\xa9t\xc3\xa9)"}));
  // The logs were handed in unsorted but appear sorted here, so the log list is ordered before
  // use.
  EXPECT_EQ(dashSignature(logs), "zone0#zone10#zone2#Shop#api#zeta#\xc3\xa9t\xc3\xa9");
}

// A blank inside a mount point is kept unchanged in titles, metric names and the signature.
TEST_F(Dashboard, MountPointWithBlankKeptAsHeld) {
  fsesSeen = {"/mnt/my disk"};
  buildAgentReport({});
  const Graph* usage = find("Filesystem Usage - /mnt/my disk");
  const Graph* inodes = find("Filesystem Inodes - /mnt/my disk");
  ASSERT_NE(usage, nullptr);
  ASSERT_NE(inodes, nullptr);
  EXPECT_EQ(metricsOf(*usage),
            (Names{"sys.fs.bytes.used:/mnt/my disk", "sys.fs.bytes.reserved:/mnt/my disk",
                   "sys.fs.bytes.free:/mnt/my disk"}));
  EXPECT_EQ(metricsOf(*inodes),
            (Names{"sys.fs.inodes.used:/mnt/my disk", "sys.fs.inodes.free:/mnt/my disk"}));
  EXPECT_EQ(dashSignature({}), "/mnt/my disk");
}

TEST_F(Dashboard, SwapTogglesTheGraphNotTheSignature) {
  exampleHost();
  hasSwap = false;
  buildAgentReport({"web"});
  const std::string off = dashSignature({"web"});
  EXPECT_EQ(agentReport.Graphs.size(), 17u);
  EXPECT_EQ(find("Swap Usage"), nullptr);

  hasSwap = true;
  buildAgentReport({"web"});
  // Each build replaces the list, so toggling swap moves the count between 17 and 18 instead of
  // growing it.
  EXPECT_EQ(agentReport.Graphs.size(), 18u);  // rebuilt, not appended to
  // Index 13 is right after 5 fixed + 1 temperature + 2 disk + 2 filesystem + 3 interface graphs,
  // so swap precedes the HTTP graphs.
  EXPECT_EQ(agentReport.Graphs[13].Name, "Swap Usage");
  // The signature does not include swap, so it matches the value taken with swap off.
  EXPECT_EQ(dashSignature({"web"}), off);

  hasSwap = false;
  buildAgentReport({"web"});
  EXPECT_EQ(agentReport.Graphs.size(), 17u);
  EXPECT_EQ(find("Swap Usage"), nullptr);
  EXPECT_EQ(dashSignature({"web"}), off);
}

TEST_F(Dashboard, EachBuildTakesTheAgentNameOfItsTime) {
  buildAgentReport({});
  agentName = "renamed";
  buildAgentReport({});
  // Both the report's source and each metric's source are read from agentName at every build, not
  // kept from the first one.
  EXPECT_EQ(agentReport.Source, "renamed");
  EXPECT_EQ(agentReport.Graphs.size(), 5u);
  for (const Graph& g : agentReport.Graphs) {
    for (const GraphMetric& m : g.Metrics) EXPECT_EQ(m.Source, "renamed");
  }
}

TEST_F(Dashboard, SameNameInTwoSetsStandsTwice) {
  disksSeen = {"x"};
  intfsSeen = {"x"};
  tempZonesSeen = {"web"};
  // Sets are not merged with one another: "x" stands once for the disk and once for the interface,
  // and "web" once as a zone and once as a log.
  EXPECT_EQ(dashSignature({"web"}), "web#x#x#web");
  // Set boundaries leave no mark: an empty set between two adds nothing.
  fsesSeen.clear();
  // With mount points empty nothing is added between disks and interfaces, not even a doubled '#'.
  EXPECT_EQ(dashSignature({}), "web#x#x");
}

TEST_F(Dashboard, MoreThanTwentyGraphsAllKept) {
  Names logs;
  for (const char* d : {"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh"}) {
    disksSeen.insert(d);
  }
  for (int i = 0; i < 20; i++) fsesSeen.insert("/m" + std::to_string(i));
  for (int i = 0; i < 10; i++) intfsSeen.insert("eth" + std::to_string(i));
  tempZonesSeen = {"zone0", "zone1", "zone2", "zone3"};
  for (const char* l : {"a", "b", "c", "d", "e"}) logs.push_back(l);
  hasSwap = true;
  buildAgentReport(logs);
  // 5 fixed, zones, 2 per disk, 2 per mount point, 3 per interface, swap, 4 per log.
  ASSERT_EQ(agentReport.Graphs.size(), 5u + 1 + 16 + 40 + 30 + 1 + 20);
  // The last graph is the last of the four HTTP graphs of the last log.
  EXPECT_EQ(agentReport.Graphs.back().Name, "HTTP Sent Per Second (e)");
  EXPECT_EQ(metricsOf(*find("System Temperatures")).size(), 4u);
  // Byte order of the mount points: /m1 /m10 .. /m19 /m2.
  EXPECT_EQ(agentReport.Graphs[21].Name, "Filesystem Usage - /m0");
  EXPECT_EQ(agentReport.Graphs[23].Name, "Filesystem Usage - /m1");
  EXPECT_EQ(agentReport.Graphs[25].Name, "Filesystem Usage - /m10");
  size_t noneg = 0;
  // A bool adds as 0 or 1, so this counts the graphs with NoNeg set.
  for (const Graph& g : agentReport.Graphs) noneg += g.NoNeg;
  // One for CPU, two per disk for 8 disks, and three per interface for 10 interfaces.
  EXPECT_EQ(noneg, 1u + 16 + 30);
}

}  // namespace
}  // namespace qv::test
