// The agent binary against a DigitalOcean answer nested half a million lists
// deep under a key the agent does not read: a stand-in metadata service on
// 169.254.169.254:80 (the EC2 items answer 404) and a stand-in monitoring
// server, all inside this binary's private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/agent_process.h"
#include "support/agent_run.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A fault catch, not a target: a decoder that builds the whole tree of this
// answer takes about 36 MB more at its peak; read value by value, the body
// itself is most of what it costs.
constexpr long kGrowthBoundKb = 12 * 1024;

// The peak resident memory of a process so far (VmHWM), in kB; -1 if unknown.
long peakKbOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

TEST(MetadataAnswerRun, DeepNestingBesideTheDropletsFactsIsPassedOverInLittleMemory) {
  QV_REQUIRE_PRIVATE_NETWORK();
  const std::string document = "{\"vendor_data\":" + std::string(500000, '[') +
                               std::string(500000, ']') + ",\"droplet_id\":77,\"region\":\"ams3\"}";
  std::atomic<pid_t> agentPid{-1};
  std::atomic<long> peakBeforeKb{-1};  // when the agent asked for the document
  test::HttpServer metadata("169.254.169.254", 80);
  ASSERT_TRUE(metadata.ok()) << metadata.error();
  metadata.setHandler([&](const test::HttpRequestSeen& r) {
    if (r.target != "/metadata/v1.json") return test::HttpAnswer{.status = 404, .reason = "Not Found"};
    if (agentPid > 0) peakBeforeKb = peakKbOf(agentPid);
    return test::HttpAnswer{.body = document};
  });
  test::HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  test::UdpReceiver receiver;
  test::AgentLayout layout;
  layout.writeConfig(test::runConfig(receiver.port(), server.port(), "e2e-metadata"));
  test::AgentProcess agent;
  ASSERT_EQ(agent.start(layout.sbin()), test::AgentProcess::Start::ok);
  agentPid = agent.pid();

  ASSERT_TRUE(server.waitForRequests(2, 60s)) << layout.log();  // the first wait is at most 19 s
  std::string info;
  for (const auto& r : server.requests())
    if (r.target == "/api/v1/agent/info") info = r.body;
  EXPECT_NE(info.find("\"doinfo\":{\"did\":77,\"r\":\"ams3\"}"), std::string::npos) << info;
  long peakAfterKb = peakKbOf(agent.pid());
  ASSERT_GT(peakBeforeKb, 0) << "the document was asked for";
  EXPECT_LT(peakAfterKb - peakBeforeKb, kGrowthBoundKb)
      << "kB more at the peak than before the answer; " << peakAfterKb << " kB in all";

  ASSERT_TRUE(agent.signal(SIGTERM));
  EXPECT_EQ(agent.waitExit(30000), 0) << agent.output();
  std::istringstream log(layout.log());
  std::string line, last;
  while (std::getline(log, line)) last = line;
  EXPECT_EQ(test::logMessage(last), "agent exiting") << layout.log();
}

}  // namespace
}  // namespace qv
