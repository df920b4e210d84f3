/*
 * Builds the agent's configuration text and moves datagrams from the run's UdpReceiver into got.
 * It stops either at the end of the first host pass or once enough datagrams share a prefix.
 */
#include "support/agent_run.h"

#include <chrono>

namespace qv::test {

using std::chrono::steady_clock;

std::string runConfig(int metricsPort, int dataPort, const std::string& name,
                      const std::string& extra) {
  std::string text = "server = 127.0.0.1\nport.agent-metrics = " + std::to_string(metricsPort) + "\n";
  // With dataPort 0, no data port line is written; extra is appended as given.
  if (dataPort != 0) text += "port.agent-data = " + std::to_string(dataPort) + "\n";
  return text + "reportinterval = 20\nname = " + name + "\n" + extra;
}

int64_t AgentRun::collectHostPass(int timeoutMs) {
  auto deadline = steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (steady_clock::now() < deadline) {
    // Receives in 50 ms slices and keeps non-host datagrams as well. The first "sys." datagram
    // starts the drain(1500) call that collects the rest of its pass.
    auto d = receiver.receive(50);
    if (!d) continue;
    bool host = d->metric.rfind("sys.", 0) == 0;
    int64_t at = d->seconds;
    got.push_back(std::move(*d));
    if (host) {
      for (auto& rest : receiver.drain(1500)) got.push_back(std::move(rest));
      return at;
    }
  }
  return -1;
}

bool AgentRun::collectUntil(const std::string& prefix, size_t count, int timeoutMs) {
  auto deadline = steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (countOf(prefix) < count && steady_clock::now() < deadline) {
    // Counting runs over all of got, so datagrams taken earlier also count toward count.
    if (auto d = receiver.receive(50)) got.push_back(std::move(*d));
  }
  return countOf(prefix) >= count;
}

size_t AgentRun::countOf(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& d : got) n += d.metric.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace qv::test
