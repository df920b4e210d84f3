// The agent binary end to end: real UDP receivers, reportinterval=20, real
// signals, and a stand-in resolver in a private mount namespace. Agents of
// one test run side by side, so the random first waits overlap.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/agent_process.h"
#include "support/private_network.h"
#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test::Datagram;

constexpr int kFirstPassMs = 40000;  // the first wait is at most 19 s

// The memory figures of /proc/meminfo, in bytes.
struct MemNow {
  double total = 0, free = 0, buffers = 0, cached = 0;
  double used() const { return total - free - buffers - cached; }
};

// Fields of the first line of a kernel file's text that starts with key.
std::vector<double> kernelRow(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string first;
    f >> first;
    if (first != key) continue;
    std::vector<double> row;
    double v;
    while (f >> v) row.push_back(v);
    return row;
  }
  return {};
}

MemNow readMem() {
  std::string text = test::readAll("/proc/meminfo");
  auto kb = [&](const char* key) {
    std::vector<double> row = kernelRow(text, key);
    return row.empty() ? 0.0 : row[0] * 1024;
  };
  return MemNow{kb("MemTotal:"), kb("MemFree:"), kb("Buffers:"), kb("Cached:")};
}

// The kernel's memory figures, load average and CPU counters, read every
// five milliseconds for as long as it lives; the first reading is taken
// before the constructor returns, so before any agent of the test starts. A
// busy machine moves memory by hundreds of megabytes and the load by several
// units within a second, so a sample is held against everything the kernel
// showed between its stamp and its arrival, not against one reading beside
// it.
class KernelWatch {
 public:
  struct Range {
    double lo = INFINITY, hi = -INFINITY;
    void add(double v) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  };
  struct Ranges {
    Range free, cached, used, load;
  };

  KernelWatch() {
    readings_.push_back(read());
    thread_ = std::thread([this] { run(); });
  }
  ~KernelWatch() {
    stop_ = true;
    thread_.join();
  }
  KernelWatch(const KernelWatch&) = delete;
  KernelWatch& operator=(const KernelWatch&) = delete;

  // The figures read from the start of Unix second `from` until `to`.
  Ranges between(int64_t from, std::chrono::system_clock::time_point to) const {
    auto start = std::chrono::system_clock::time_point(std::chrono::seconds(from));
    Ranges r;
    std::lock_guard<std::mutex> lock(mu_);
    for (const Reading& x : readings_) {
      if (x.at < start || x.at > to) continue;
      r.free.add(x.mem.free);
      r.cached.add(x.mem.cached);
      r.used.add(x.mem.used());
      r.load.add(x.load);
    }
    return r;
  }

  // The cpu row of /proc/stat as it stood at the start of Unix second
  // `stamp` or before: the last reading ended by then, else the first one.
  // An agent stamps a sample before it reads the counters, so its reading
  // came after this one, and counters only grow.
  std::vector<double> cpuNoLaterThan(int64_t stamp) const {
    auto start = std::chrono::system_clock::time_point(std::chrono::seconds(stamp));
    std::lock_guard<std::mutex> lock(mu_);
    const Reading* last = &readings_.front();
    for (const Reading& x : readings_)
      if (x.cpuReadBy <= start) last = &x;
    return last->cpu;
  }

 private:
  struct Reading {
    std::chrono::system_clock::time_point at;
    MemNow mem;
    double load;
    std::vector<double> cpu;
    std::chrono::system_clock::time_point cpuReadBy;  // when the read of cpu had ended
  };
  static Reading read() {
    Reading x;
    x.at = std::chrono::system_clock::now();
    x.mem = readMem();
    x.load = std::stod(test::readAll("/proc/loadavg"));
    x.cpu = kernelRow(test::readAll("/proc/stat"), "cpu");
    x.cpuReadBy = std::chrono::system_clock::now();
    return x;
  }
  void run() {
    while (!stop_) {
      Reading x = read();
      {
        std::lock_guard<std::mutex> lock(mu_);
        readings_.push_back(x);
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  mutable std::mutex mu_;
  std::vector<Reading> readings_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Agent {
  test::AgentLayout layout;
  test::UdpReceiver receiver;
  test::AgentProcess process;
  std::vector<Datagram> got;
  int64_t passStart = -1;  // Unix seconds of the last pass's first host sample
  steady_clock::time_point passSeen;  // when that sample came
  std::chrono::system_clock::time_point passTaken;  // when the last of the pass came

  void configure(const std::string& name, const std::string& server, const std::string& extra = "") {
    layout.writeConfig("server = " + server + "\nport.agent-metrics = " +
                       std::to_string(receiver.port()) + "\nreportinterval = 20\nname = " + name +
                       "\n" + extra);
  }
  test::AgentProcess::Start start(const test::ResolverFiles* files = nullptr) {
    return process.start(layout.sbin(), {}, files);
  }
  // What has come so far (without waiting for more than quietMs of silence).
  void collect(int quietMs) {
    for (auto& d : receiver.drain(quietMs)) got.push_back(std::move(d));
  }
  // Waits for the first host sample, then for every metric of want (on a
  // busy machine a pass can pause for seconds; within half an interval),
  // then takes what follows until a short silence. The sample's own stamp
  // marks the pass, so a test that looks late does not move it.
  bool collectPass(int timeoutMs, const std::map<std::string, int>& want) {
    auto deadline = steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool started = false;
    while (steady_clock::now() < deadline) {
      auto d = receiver.receive(50);
      if (!d) continue;
      if (!started && d->metric.rfind("sys.", 0) == 0) {
        started = true;
        passSeen = steady_clock::now();
        passStart = d->seconds;
        deadline = std::min(deadline, passSeen + 10s);
      }
      got.push_back(std::move(*d));
      if (started && hasAll(want)) break;
    }
    collect(300);
    passTaken = std::chrono::system_clock::now();
    return started;
  }
  bool hasAll(const std::map<std::string, int>& want) const {
    std::set<std::string> seen;
    for (const auto& d : got) seen.insert(d.metric);
    for (const auto& [metric, times] : want)
      if (!seen.count(metric)) return false;
    return true;
  }
  std::string log() const { return layout.log(); }
  std::string lastLogMessage() const {
    std::istringstream in(log());
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return test::logMessage(last);
  }
};

std::map<std::string, int> hostMetrics(const std::vector<Datagram>& ds) {
  std::map<std::string, int> m;
  for (const auto& d : ds)
    if (d.metric.rfind("sys.", 0) == 0) m[d.metric]++;
  return m;
}

std::vector<Datagram> withPrefix(const std::vector<Datagram>& ds, const std::string& prefix) {
  std::vector<Datagram> out;
  for (const auto& d : ds)
    if (d.metric.rfind(prefix, 0) == 0) out.push_back(d);
  return out;
}

const Datagram* sampleOf(const std::vector<Datagram>& ds, const std::string& metric) {
  for (const auto& d : ds)
    if (d.metric == metric) return &d;
  ADD_FAILURE() << "no sample " << metric;
  return nullptr;
}

// Three counted lines in each of the last two whole minutes and in the
// current one, so whichever minute the agent's first pass covers holds them.
std::string accessLogText() {
  time_t minute = time(nullptr) / 60 * 60;
  std::string text;
  for (time_t m = minute - 120; m <= minute; m += 60) {
    text += test::combinedLine("10.0.0.1", m + 10, 200, 100, "e2e");
    text += test::combinedLine("10.0.0.2", m + 20, 404, 200, "e2e");
    text += test::combinedLine("10.0.0.1", m + 30, 500, 300, "e2e");
  }
  return text;
}

// The figures of the minute before the agent's first pass, which ran
// between startedAt (Unix seconds, before the agent started) and now.
void expectAccessLogFigures(const std::vector<Datagram>& ds, const std::string& agent,
                            time_t startedAt) {
  auto httpd = withPrefix(ds, "httpd.");
  ASSERT_EQ(httpd.size(), 11u);
  const std::pair<const char*, double> kWant[] = {
      {"httpd.response.1xx:web", 0},        {"httpd.response.2xx:web", 1},
      {"httpd.response.3xx:web", 0},        {"httpd.response.4xx:web", 1},
      {"httpd.response.5xx:web", 1},        {"httpd.requests.permin:web", 3},
      {"httpd.requests.persec:web", 0.05},  {"httpd.sentbytes.permin:web", 600},
      {"httpd.sentbytes.persec:web", 10},   {"httpd.uniqueips.permin:web", 2},
      {"httpd.uniqueips.persec:web", 2 / 60.0},
  };
  int64_t stamp = httpd[0].seconds;
  EXPECT_EQ(stamp % 60, 0) << "stamped with the start of a minute";
  EXPECT_GE(stamp, startedAt / 60 * 60 - 60) << "the minute before the pass";
  EXPECT_LE(stamp, time(nullptr) / 60 * 60 - 60) << "the minute before the pass";
  for (size_t k = 0; k < httpd.size(); k++) {
    EXPECT_EQ(httpd[k].metric, kWant[k].first);
    EXPECT_DOUBLE_EQ(httpd[k].value, kWant[k].second) << httpd[k].metric;
    EXPECT_EQ(httpd[k].seconds, stamp);
    EXPECT_EQ(httpd[k].source, agent);
  }
}

// The samples against what the kernel showed while the pass ran: memory
// and load within the range from each sample's stamp to the pass's end, the
// counters, which only grow, between the watch's reading at the stamp and
// one taken now, after the pass came.
void expectKernelValues(const Agent& a, const KernelWatch& watch) {
  const std::vector<Datagram>& ds = a.got;
  using Ranges = KernelWatch::Ranges;
  // The agent's reading may fall between two of ours; /proc/loadavg shows
  // two decimals.
  double memSlack = 0.01 * readMem().total, loadSlack = 0.01;
  auto within = [&](const char* metric, KernelWatch::Range Ranges::*field, double slack) {
    const Datagram* d = sampleOf(ds, metric);
    if (!d) return;
    KernelWatch::Range r = watch.between(d->seconds, a.passTaken).*field;
    EXPECT_GE(d->value, r.lo - slack) << metric;
    EXPECT_LE(d->value, r.hi + slack) << metric;
  };
  within("sys.mem.free", &Ranges::free, memSlack);
  within("sys.mem.cached", &Ranges::cached, memSlack);
  within("sys.mem.used", &Ranges::used, memSlack);
  within("sys.os.loadavg", &Ranges::load, loadSlack);

  std::vector<double> after = kernelRow(test::readAll("/proc/stat"), "cpu");
  const Datagram* first = sampleOf(ds, "sys.cpu.user");
  ASSERT_NE(first, nullptr);
  std::vector<double> before = watch.cpuNoLaterThan(first->seconds);
  ASSERT_GE(after.size(), 8u);
  ASSERT_GE(before.size(), 8u);
  // The agent sums "other" from three scaled fields, this test scales their
  // sum: a thousandth of a tick covers the rounding.
  double tick = 1.0 / double(sysconf(_SC_CLK_TCK)), slack = tick / 1000;
  struct Counter {
    const char* metric;
    std::vector<size_t> fields;  // of the cpu row, summed
  };
  const Counter kCpu[] = {
      {"sys.cpu.user", {0}},   {"sys.cpu.sys", {2}},   {"sys.cpu.idle", {3}},
      {"sys.cpu.iowait", {4}}, {"sys.cpu.steal", {7}}, {"sys.cpu.other", {1, 5, 6}},
  };
  auto seconds = [&](const std::vector<double>& row, const std::vector<size_t>& fields) {
    double ticks = 0;
    for (size_t f : fields) ticks += row[f];
    return ticks * tick;
  };
  for (const auto& [metric, fields] : kCpu) {
    const Datagram* d = sampleOf(ds, metric);
    if (!d) continue;
    EXPECT_EQ(d->seconds, first->seconds) << metric << ": one reading of /proc/stat";
    EXPECT_LE(d->value, seconds(after, fields) + slack) << metric << " ahead of the kernel";
    EXPECT_GE(d->value, seconds(before, fields) - slack)
        << metric << " behind what the kernel showed before the agent read it";
  }
}

void expectOnlyHostSamplesOf(const std::vector<Datagram>& ds, const std::string& agent) {
  for (const auto& d : ds) {
    EXPECT_TRUE(d.valid) << d.metric;
    EXPECT_EQ(d.source, agent) << d.metric;
  }
}

TEST(RunningAgent, FirstPassSignalsAndAccessLog) {
  QV_REQUIRE_PRIVATE_NETWORK();  // the reports ask the cloud metadata services
  KernelWatch watch;
  Agent main;
  std::array<Agent, 3> early;  // stopped in the first wait
  time_t startedAt = time(nullptr);
  for (Agent* a : {&main, &early[0], &early[1], &early[2]}) {
    std::string log = a->layout.dir().write("logs/access.log", accessLogText());
    std::string name = a == &main ? "e2e-main" : "e2e-early";
    a->configure(name, "127.0.0.1", "access_logs:web = " + log + "\n");
    ASSERT_EQ(a->start(), test::AgentProcess::Start::ok);
  }

  // A termination signal in the first wait: no host pass, an orderly end.
  // Each is signalled as soon as it takes signals, so only a first wait of
  // 0 s lets a pass begin before.
  std::array<int64_t, 3> signalledAt;  // Unix seconds, as the samples are stamped
  for (size_t k = 0; k < early.size(); k++) {
    ASSERT_TRUE(early[k].process.waitSubscribed(20000)) << early[k].process.output();
    ASSERT_TRUE(early[k].process.signal(SIGTERM));
    signalledAt[k] = time(nullptr);
  }
  int stoppedBeforeAnyPass = 0;
  for (size_t k = 0; k < early.size(); k++) {
    Agent& a = early[k];
    EXPECT_EQ(a.process.waitExit(20000), 0) << a.process.output();
    EXPECT_EQ(a.lastLogMessage(), "agent exiting");
    a.collect(300);
    std::vector<Datagram> host = withPrefix(a.got, "sys.");
    if (host.empty()) {
      stoppedBeforeAnyPass++;
    } else {
      // A pass under way when the signal came is finished; its first sample
      // is stamped when it began.
      EXPECT_LE(host[0].seconds, signalledAt[k]) << "a host pass begun after the stop signal";
      EXPECT_EQ(hostMetrics(a.got), test::expectedHostMetrics());
    }
    expectAccessLogFigures(a.got, "e2e-early", startedAt);  // its first pass ran and ended
  }
  EXPECT_GT(stoppedBeforeAnyPass, 0);

  // Other signals in the first wait change nothing.
  ASSERT_TRUE(main.process.waitSubscribed(20000)) << main.process.output();
  for (int sig : {SIGHUP, SIGUSR1, SIGQUIT}) ASSERT_TRUE(main.process.signal(sig));
  std::map<std::string, int> want = test::expectedHostMetrics();
  ASSERT_TRUE(main.collectPass(kFirstPassMs, want)) << main.log();
  int64_t firstPass = main.passStart;
  EXPECT_EQ(hostMetrics(main.got), want) << "every expected metric exactly once";
  expectOnlyHostSamplesOf(main.got, "e2e-main");
  expectKernelValues(main, watch);
  expectAccessLogFigures(main.got, "e2e-main", startedAt);

  // Between passes, too; the next pass follows one interval later.
  for (int sig : {SIGHUP, SIGUSR1, SIGQUIT}) ASSERT_TRUE(main.process.signal(sig));
  usleep(200000);
  ASSERT_TRUE(main.process.running()) << main.process.output();
  main.got.clear();
  ASSERT_TRUE(main.collectPass(kFirstPassMs, want)) << main.log();
  // The ticker starts after the first pass and its reports: at least one
  // interval (less a second of the whole-second stamps), and less than two.
  int64_t gap = main.passStart - firstPass;
  EXPECT_GE(gap, 19) << "passes one report interval apart";
  EXPECT_LE(gap, 38) << "passes one report interval apart";
  EXPECT_EQ(hostMetrics(main.got), want);
  EXPECT_TRUE(withPrefix(main.got, "httpd.").empty()) << "the 50-second ticker has not ticked";

  ASSERT_TRUE(main.process.signal(SIGTERM));
  EXPECT_EQ(main.process.waitExit(20000), 0);
  EXPECT_EQ(main.lastLogMessage(), "agent exiting");
  EXPECT_TRUE(main.receiver.drain(300).empty());
}

TEST(RunningAgent, ResolverThatIsSlowOrSilent) {
  QV_REQUIRE_PRIVATE_NETWORK();
  test::StandInResolver resolver;
  if (!resolver.ok()) GTEST_SKIP() << "no stand-in resolver: " << resolver.error();
  resolver.answer("slow.qv.test", 20ms);  // some 40 ms a lookup: a pass of seconds
  // The start-up check's A and AAAA queries find the name; from then on the
  // resolver never answers for it, so even a first pass that begins at once
  // meets a silent resolver.
  constexpr int kStartupQueries = 2;
  resolver.answer("silent.qv.test", 0ms, kStartupQueries);

  Agent slow, silent;
  const std::string resolv = "nameserver 127.0.0.53\noptions timeout:2 attempts:1\n";
  test::ResolverFiles slowFiles{slow.layout.dir().write("ns/resolv.conf", resolv),
                                slow.layout.dir().write("ns/hosts", "127.0.0.1 localhost\n")};
  test::ResolverFiles silentFiles{silent.layout.dir().write("ns/resolv.conf", resolv),
                                  silent.layout.dir().write("ns/hosts", "127.0.0.1 localhost\n")};
  slow.configure("e2e-slow", "slow.qv.test");
  silent.configure("e2e-silent", "silent.qv.test");
  auto started = slow.start(&slowFiles);
  if (started == test::AgentProcess::Start::namespaceRefused)
    GTEST_SKIP() << "a private mount namespace is refused here";
  ASSERT_EQ(started, test::AgentProcess::Start::ok);
  ASSERT_EQ(silent.start(&silentFiles), test::AgentProcess::Start::ok);
  ASSERT_TRUE(slow.process.waitSubscribed(20000)) << slow.process.output() << slow.log();
  ASSERT_TRUE(silent.process.waitSubscribed(20000)) << silent.process.output() << silent.log();
  std::string slowMounts = slow.layout.dir().write(
      "ns/mounts", test::readAll("/proc/" + std::to_string(slow.process.pid()) + "/mounts"));

  // Both agents are watched together, so neither waits for the other.
  auto deadline = steady_clock::now() + 80s;
  bool slowStopped = false, silentStopped = false, silentEnded = false;
  steady_clock::time_point silentSignalled, silentEnd;
  while ((!slowStopped || !silentEnded) && steady_clock::now() < deadline) {
    if (auto d = slowStopped ? std::nullopt : slow.receiver.receive(5)) {
      slow.got.push_back(std::move(*d));
      // The pass is under way: signals change nothing, and the stop waits.
      for (int sig : {SIGHUP, SIGUSR1, SIGQUIT, SIGTERM}) slow.process.signal(sig);
      slowStopped = true;
    }
    if (!silentStopped && resolver.queries("silent.qv.test") > kStartupQueries) {
      silent.process.signal(SIGTERM);  // during the first lookup of a pass
      silentSignalled = steady_clock::now();
      silentStopped = true;
    }
    if (silentStopped && !silentEnded && !silent.process.running()) {
      silentEnd = steady_clock::now();
      silentEnded = true;
    }
    if (slowStopped) usleep(5000);
  }
  ASSERT_TRUE(slowStopped && silentStopped) << slow.log() << silent.log();

  ASSERT_TRUE(silentEnded) << "a termination signal must stop the agent within 30 s";
  EXPECT_EQ(silent.process.waitExit(0), 0);
  // One time-out of 2 s for the pass, which then goes on at once, and some
  // for its reports (7 to 10 s in all here): a lookup per sample would take
  // minutes.
  EXPECT_LT(silentEnd - silentSignalled, 30s) << "the pass ends within about one time-out";
  EXPECT_EQ(silent.lastLogMessage(), "agent exiting");
  auto errors = test::linesWith(silent.log(), "sendUdp: udp error: ");
  ASSERT_GT(errors.size(), 10u) << silent.log();
  for (const auto& line : errors) EXPECT_EQ(test::logMessage(line), test::logMessage(errors[0]));
  // A second lookup would wait another 2 s time-out between two samples;
  // on a slow machine the pass as a whole may take longer than that.
  int64_t longestGap = 0;
  for (size_t k = 1; k < errors.size(); k++)
    longestGap = std::max(longestGap, test::logLineMicros(errors[k]) - test::logLineMicros(errors[k - 1]));
  EXPECT_LT(longestGap, 1500000) << "after the first failed lookup the pass goes on at once";
  // The reports after the pass look the server up on their own (A and AAAA).
  size_t reports = test::linesWith(silent.log(), "error sending agent graphs report").size() +
                   test::linesWith(silent.log(), "error sending source info report").size();
  EXPECT_LE(resolver.queries("silent.qv.test"), int(kStartupQueries + 4 + 2 * reports))
      << "one lookup for the whole pass\n" << silent.log();
  EXPECT_TRUE(silent.receiver.drain(0).empty()) << "no pass may have found the name";

  EXPECT_EQ(slow.process.waitExit(20000), 0) << slow.log();
  EXPECT_EQ(slow.lastLogMessage(), "agent exiting");
  slow.collect(300);
  EXPECT_EQ(hostMetrics(slow.got), test::expectedHostMetrics(slowMounts))
      << "the pass under way when the signals came must be finished";
  expectOnlyHostSamplesOf(slow.got, "e2e-slow");
}

}  // namespace
}  // namespace qv
