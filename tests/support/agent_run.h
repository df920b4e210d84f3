// One whole-agent run for tests: its layout, the UDP receiver its datagrams
// go to, the process, and the datagrams taken so far.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/test_support.h"

namespace qv::test {

// A whole-agent run's configuration: the server on 127.0.0.1 with the given
// metric port and data port (0 keeps the default), reportinterval 20, the
// agent's name, and the further lines of extra.
std::string runConfig(int metricsPort, int dataPort, const std::string& name,
                      const std::string& extra = "");

struct AgentRun {
  AgentLayout layout;
  UdpReceiver receiver;
  AgentProcess process;
  std::vector<Datagram> got;

  // Takes datagrams until the first host sample, then until a silence; the
  // Unix seconds of that first sample (its pass's start), or -1 when none
  // comes within timeoutMs.
  int64_t collectHostPass(int timeoutMs);
  // Takes datagrams until count of them name a metric starting with prefix;
  // false at the time-out.
  bool collectUntil(const std::string& prefix, size_t count, int timeoutMs);
  // How many datagrams taken so far name a metric starting with prefix.
  size_t countOf(const std::string& prefix) const;
};

}  // namespace qv::test
