/*
 * Builds the dashboard description in the global agentReport, and its signature text. The public
 * add*Graph wrappers each fix a style and pass to addGraph, which appends one Graph and fills its
 * Metrics through makeMetricConfig. buildAgentReport empties the list and calls them in a fixed
 * order, with per-instance helpers expanding names() over each seen-set. markNoNeg changes
 * whichever graph was appended last, so it must come straight after the add it qualifies.
 * dashSignature reads the same sets and names but builds no graphs.
 */
#include "host/dashboard.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "host/host_pass.h"
#include "runtime/file_helpers.h"
#include "runtime/settings.h"

namespace qv {

AgentReport agentReport;

namespace {

// Room made for the usual host, so that a small one never regrows the lists.
constexpr size_t kGraphsReserve = 20;
constexpr size_t kSignatureReserve = 100;

// Metric names, each prefix followed by the instance's name. Each name is made
// once, in place: a braced list of strings would be copied a second time.
std::vector<std::string> names(std::initializer_list<std::string_view> prefixes,
                               std::string_view instance = {}) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  // Each string is reserved to its final length before the two appends, so it is allocated once.
  // For example, prefix "sys.disk.ops.read:" with instance "sda" gives "sys.disk.ops.read:sda";
  // with no instance the names are the prefixes alone.
  for (std::string_view p : prefixes) {
    std::string& name = out.emplace_back();
    name.reserve(p.size() + instance.size());
    name.append(p).append(instance);
  }
  return out;
}

// perSec goes into both GraphType and Interval, so the public styles pair them as 0,0 or 1,1;
// plotType 0 draws lines and 1 stacked areas. The graph is appended first and filled in place, so
// its other fields keep their defaults.
void addGraph(uint64_t perSec, uint64_t plotType, std::string title,
              std::vector<std::string> metrics) {
  Graph& g = agentReport.Graphs.emplace_back();
  g.GraphType = perSec;
  g.Interval = perSec;
  g.PlotType = plotType;
  g.Name = std::move(title);
  g.Metrics = makeMetricConfig(std::move(metrics));
}

// The per-second graphs are the only ones whose rates the server may not
// draw below zero; the flag is the builder's, not the style's.
void markNoNeg() { agentReport.Graphs.back().NoNeg = true; }

void addTempGraph(const std::vector<std::string>& zones) {
  std::vector<std::string> metrics;
  metrics.reserve(zones.size());
  // Each zone becomes one series on a single lines graph; zone "cpu0", for example, gives
  // "sys.hw.temp:cpu0".
  for (const std::string& zone : zones) metrics.push_back("sys.hw.temp:" + zone);
  addLinesGraph("System Temperatures", std::move(metrics));
}

void addDiskGraphs(const std::string& disk) {
  addPerSecLinesGraph("Disk IOPS - /dev/" + disk,
                      names({"sys.disk.ops.read:", "sys.disk.ops.write:"}, disk));
  // Called right after each add, so that back() is the graph just appended.
  markNoNeg();
  addPerSecLinesGraph("Disk Throughput - /dev/" + disk,
                      names({"sys.disk.bytes.read:", "sys.disk.bytes.write:"}, disk));
  markNoNeg();
}

void addFsGraphs(const std::string& mount) {
  addStackedAreaGraph(
      "Filesystem Usage - " + mount,
      names({"sys.fs.bytes.used:", "sys.fs.bytes.reserved:", "sys.fs.bytes.free:"}, mount));
  addStackedAreaGraph("Filesystem Inodes - " + mount,
                      names({"sys.fs.inodes.used:", "sys.fs.inodes.free:"}, mount));
}

void addIntfGraphs(const std::string& intf) {
  addPerSecStackedAreaGraph("Network Bandwidth - " + intf,
                            names({"sys.net.rx.bytes:", "sys.net.tx.bytes:"}, intf));
  markNoNeg();
  addPerSecStackedAreaGraph("Network Packets - " + intf,
                            names({"sys.net.rx.packets:", "sys.net.tx.packets:"}, intf));
  markNoNeg();
  addPerSecLinesGraph("Network Errors - " + intf,
                      names({"sys.net.rx.errors:", "sys.net.rx.drops:", "sys.net.tx.errors:",
                             "sys.net.tx.drops:"},
                            intf));
  markNoNeg();
}

// The access-log figures are sent per second already, so these are plain
// graphs of the values as sent.
void addAccessLogGraphs(const std::string& log) {
  addStackedAreaGraph("HTTP Response Code (" + log + ")",
                      names({"httpd.response.1xx:", "httpd.response.2xx:", "httpd.response.3xx:",
                             "httpd.response.4xx:", "httpd.response.5xx:"},
                            log));
  addLinesGraph("HTTP Requests Per Second (" + log + ")",
                names({"httpd.requests.persec:"}, log));
  addLinesGraph("HTTP Unique Visitors Per Second (" + log + ")",
                names({"httpd.uniqueips.persec:"}, log));
  addLinesGraph("HTTP Sent Per Second (" + log + ")", names({"httpd.sentbytes.persec:"}, log));
}

std::vector<std::string> sortedCopy(const std::vector<std::string>& names) {
  // Sorts a copy, so the caller's list keeps its order.
  std::vector<std::string> out = names;
  std::sort(out.begin(), out.end());  // std::string compares bytes as unsigned
  return out;
}

}  // namespace

std::vector<GraphMetric> makeMetricConfig(std::vector<std::string> metrics) {
  std::vector<GraphMetric> out;
  out.reserve(metrics.size());
  // metrics is taken by value, so each name is moved into its entry rather than copied.
  for (std::string& m : metrics) {
    GraphMetric& gm = out.emplace_back();
    gm.Source = agentName;
    gm.Metric = std::move(m);
  }
  return out;
}

void addLinesGraph(std::string title, std::vector<std::string> metrics) {
  addGraph(0, 0, std::move(title), std::move(metrics));
}

void addStackedAreaGraph(std::string title, std::vector<std::string> metrics) {
  addGraph(0, 1, std::move(title), std::move(metrics));
}

void addPerSecLinesGraph(std::string title, std::vector<std::string> metrics) {
  addGraph(1, 0, std::move(title), std::move(metrics));
}

void addPerSecStackedAreaGraph(std::string title, std::vector<std::string> metrics) {
  addGraph(1, 1, std::move(title), std::move(metrics));
}

void buildAgentReport(const std::vector<std::string>& accessLogsReported) {
  agentReport.Source = agentName;
  // Assigning a new vector drops the last build's graphs and their storage before the fresh
  // reserve.
  agentReport.Graphs = std::vector<Graph>();
  agentReport.Graphs.reserve(kGraphsReserve);

  addLinesGraph("Load Average", names({"sys.os.loadavg"}));
  addPerSecStackedAreaGraph("CPU Usage", names({"sys.cpu.user", "sys.cpu.sys", "sys.cpu.iowait",
                                                "sys.cpu.steal", "sys.cpu.other",
                                                "sys.cpu.idle"}));
  markNoNeg();
  // The temperature graph is added only once a zone has been seen, so a host without thermal zones
  // has none.
  if (!tempZonesSeen.empty()) addTempGraph(sortedKeys(tempZonesSeen));
  addStackedAreaGraph("Memory Usage", names({"sys.mem.used", "sys.mem.free", "sys.mem.buffers",
                                             "sys.mem.cached"}));
  addStackedAreaGraph("Processes",
                      names({"sys.os.procs.running", "sys.os.procs.sleeping",
                             "sys.os.procs.diskwait", "sys.os.procs.zombie",
                             "sys.os.procs.other"}));
  for (const std::string& disk : sortedKeys(disksSeen)) addDiskGraphs(disk);
  for (const std::string& mount : sortedKeys(fsesSeen)) addFsGraphs(mount);
  addStackedAreaGraph("TCP Connections",
                      names({"sys.net.tcp.listening", "sys.net.tcp.starting",
                             "sys.net.tcp.established", "sys.net.tcp.ending"}));
  for (const std::string& intf : sortedKeys(intfsSeen)) addIntfGraphs(intf);
  if (hasSwap) addLinesGraph("Swap Usage", names({"sys.mem.swap.used"}));
  for (const std::string& log : sortedCopy(accessLogsReported)) addAccessLogGraphs(log);
}

std::string dashSignature(const std::vector<std::string>& accessLogsReported) {
  std::vector<std::string> members;
  members.reserve(kSignatureReserve);
  // Members carry no mark of their set, only their position within this fixed order of sets.
  for (const TextSet* set : {&tempZonesSeen, &disksSeen, &fsesSeen, &intfsSeen}) {
    for (std::string& name : sortedKeys(*set)) members.push_back(std::move(name));
  }
  for (std::string& name : sortedCopy(accessLogsReported)) members.push_back(std::move(name));

  size_t size = 0;
  // Reserves room for each member plus one separator. With members "sda" and "eth0" this reserves
  // 9 bytes for the 8-byte "sda#eth0".
  for (const std::string& m : members) size += m.size() + 1;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < members.size(); i++) {
    // The separator goes only between members, so no '#' leads or trails.
    if (i > 0) out += '#';
    out += members[i];
  }
  return out;
}

}  // namespace qv
