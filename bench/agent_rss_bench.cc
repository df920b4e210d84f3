// Resident memory of the running agent with the access-log task configured:
// starts the real binary (foreground, reportinterval=20, a real UDP receiver,
// a stand-in HTTP data port, an access log with lines in its last minutes)
// inside a private network namespace, waits for its first reports, and reads
// /proc/<pid>/status. Target: VmRSS below 4 MB.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/agent_process.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/test_support.h"

namespace {

std::string accessLogLines() {
  time_t minute = time(nullptr) / 60 * 60;
  std::string text;
  for (time_t t = minute - 120; t < minute + 60; t += 2)
    text += qv::test::combinedLine("10.0.0." + std::to_string(t % 50), t, 200, 5120, "bench");
  return text;
}

// Entered before anything starts a thread: the agent's metadata probes meet
// only this process's own loopback.
const std::string kPrivateNetwork = qv::test::enterPrivateNetwork();

// One agent for the whole run, stopped with SIGTERM at exit; measured once
// its first reports (dashboard and server description) have arrived.
class RunningAgent {
 public:
  RunningAgent() {
    if (!kPrivateNetwork.empty()) return;
    std::string log = layout_.dir().write("access.log", accessLogLines());
    layout_.writeConfig("server = 127.0.0.1\nport.agent-metrics = " +
                        std::to_string(receiver_.port()) +
                        "\nport.agent-data = " + std::to_string(server_.port()) +
                        "\nreportinterval = 20\nname = rss-bench\naccess_logs:web = " + log + "\n");
    if (process_.start(layout_.sbin()) != qv::test::AgentProcess::Start::ok) return;
    reported_ = server_.waitForRequests(2, std::chrono::seconds(40));
    usleep(200000);  // the instance lookup after them
  }
  ~RunningAgent() {
    process_.signal(SIGTERM);
    process_.waitExit(10000);
  }
  bool reported() const { return reported_; }
  double status(const std::string& field) const { return atof(process_.status(field).c_str()); }

 private:
  qv::test::AgentLayout layout_;
  qv::test::UdpReceiver receiver_;
  qv::test::HttpServer server_;
  qv::test::AgentProcess process_;
  bool reported_ = false;
};

void BM_AgentResidentMemory(benchmark::State& state) {
  static RunningAgent agent;
  if (!kPrivateNetwork.empty()) {
    state.SkipWithError(("no private network namespace: " + kPrivateNetwork).c_str());
    return;
  }
  if (!agent.reported()) {
    state.SkipWithError("the agent sent no reports within 40 s");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(agent.status("VmRSS"));
  state.counters["VmRSS_kB"] = agent.status("VmRSS");
  state.counters["RssAnon_kB"] = agent.status("RssAnon");
  state.counters["RssFile_kB"] = agent.status("RssFile");
  state.counters["VmHWM_kB"] = agent.status("VmHWM");
  state.counters["Threads"] = agent.status("Threads");
  state.counters["target_kB"] = 4096;
}
BENCHMARK(BM_AgentResidentMemory)->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace
