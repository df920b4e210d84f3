// The agent binary end to end with its reports: a stand-in monitoring server
// (UDP receiver and HTTP data port) and a stand-in EC2 metadata service on
// 169.254.169.254:80, all inside this binary's private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>

#include "support/agent_process.h"
#include "support/agent_run.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Covers the random first wait plus the first host pass and the first two reports, with room for a
// slow machine.
constexpr auto kFirstReports = 40s;  // the first wait is at most 19 s

// Stands in for the EC2 metadata service: the four items below answer 200 with fixed values, and
// any other path gets 404, including the DigitalOcean document, so only the EC2 probe can succeed.
test::HttpAnswer ec2Answer(const test::HttpRequestSeen& req) {
  static const std::pair<const char*, const char*> kItems[] = {
      {"/latest/meta-data/instance-id", "i-0e2e0e2e"},
      {"/latest/meta-data/instance-type", "t3.micro"},
      {"/latest/meta-data/placement/availability-zone", "eu-west-1a"},
      {"/latest/meta-data/public-ipv4", "203.0.113.7"},
  };
  // The std::string on the left compares contents with the C string, not pointers.
  for (auto [target, body] : kItems)
    if (req.target == target) return {.status = 200, .reason = "OK", .body = body};
  return {.status = 404, .reason = "Not Found"};
}

// The instance names a first pass showed, from the datagrams' metric names.
std::set<std::string> instancesOf(const std::vector<test::Datagram>& ds, const std::string& prefix) {
  // A set, because each pass sends many datagrams per instance; for example
  // "sys.net.rx.bytes:eth0" gives "eth0" once.
  std::set<std::string> names;
  for (const auto& d : ds)
    if (d.metric.rfind(prefix, 0) == 0) names.insert(d.metric.substr(prefix.size()));
  return names;
}

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

TEST(RunningAgentReports, GraphsThenInfoThenInstanceAfterTheFirstPass) {
  QV_REQUIRE_PRIVATE_NETWORK();
  test::HttpServer metadata("169.254.169.254", 80);
  ASSERT_TRUE(metadata.ok()) << metadata.error();
  metadata.setHandler(ec2Answer);
  test::HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  test::UdpReceiver receiver;
  test::AgentLayout layout;
  layout.writeConfig(test::runConfig(receiver.port(), server.port(), "e2e-reports"));
  test::AgentProcess agent;
  ASSERT_EQ(agent.start(layout.sbin()), test::AgentProcess::Start::ok);

  // Two requests are the graphs and info reports, which both come after the first pass.
  ASSERT_TRUE(server.waitForRequests(2, kFirstReports)) << layout.log();
  // The reports follow the first pass: its samples are all there by now.
  std::vector<test::Datagram> pass = receiver.drain(300);
  // The instance id has 15 ms: on a loaded machine it may miss them.
  server.waitForRequests(3, 2s);
  std::vector<test::HttpRequestSeen> reqs = server.requests();
  // Two or three requests: the instance report may not have arrived yet, but nothing may be sent
  // twice.
  ASSERT_GE(reqs.size(), 2u);
  ASSERT_LE(reqs.size(), 3u) << "one sending only";

  // Request order is part of the contract: graphs, then info, then instance.
  const test::HttpRequestSeen& graphs = reqs[0];
  EXPECT_EQ(graphs.method, "POST");
  EXPECT_EQ(graphs.target, "/api/v1/agent/graphs");
  EXPECT_EQ(graphs.header("Content-Type"), "application/json");
  EXPECT_EQ(graphs.header("Connection"), "close");
  EXPECT_EQ(graphs.header("Content-Length"), std::to_string(graphs.body.size()));
  EXPECT_EQ(graphs.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // rfind at position 0 returning 0 means the body starts with this prefix; the first graph is
  // Load Average with all ids and types zero.
  EXPECT_EQ(graphs.body.rfind(
                "{\"source\":\"e2e-reports\",\"graphs\":[{\"id\":0,\"dashid\":0,\"gtype\":0,"
                "\"interval\":0,\"ptype\":0,\"name\":\"Load Average\",",
                0),
            0u)
      << graphs.body.substr(0, 200);
  // Each instance name the pass reported must have its own titled graph; disk titles add "/dev/"
  // before the name.
  auto intfs = instancesOf(pass, "sys.net.rx.bytes:");
  auto disks = instancesOf(pass, "sys.disk.ops.read:");
  auto fses = instancesOf(pass, "sys.fs.bytes.used:");
  // Without at least one interface, the network loop below would check nothing.
  EXPECT_FALSE(intfs.empty());
  for (const auto& i : intfs) EXPECT_TRUE(contains(graphs.body, "\"Network Bandwidth - " + i + "\"")) << i;
  for (const auto& d : disks) EXPECT_TRUE(contains(graphs.body, "\"Disk IOPS - /dev/" + d + "\"")) << d;
  for (const auto& f : fses) EXPECT_TRUE(contains(graphs.body, "\"Filesystem Usage - " + f + "\"")) << f;

  const test::HttpRequestSeen& info = reqs[1];
  EXPECT_EQ(info.target, "/api/v1/agent/info");
  // The zeroed buffer and the size minus one keep the name terminated even when it is truncated.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(info.body.rfind("{\"source\":\"e2e-reports\",\"info\":{\"version\":1,\"av\":\"1.13.1\",\"server\":{", 0), 0u)
      << info.body;
  EXPECT_TRUE(contains(info.body, "\"hostname\":\"" + std::string(host) + "\"")) << info.body;
  // These values must match ec2Answer item for item.
  EXPECT_TRUE(contains(info.body,
                       "\"awsinfo\":{\"iid\":\"i-0e2e0e2e\",\"it\":\"t3.micro\",\"az\":\"eu-west-1a\","
                       "\"pubips\":[\"203.0.113.7\"]}}}}"))
      << info.body;
  EXPECT_FALSE(contains(info.body, "\"doinfo\"")) << "the first cloud recognised ends the probes";
  // Checked only when the pass saw this interface.
  if (intfs.count("qv0")) {
    EXPECT_TRUE(contains(info.body, "{\"name\":\"qv0\",\"addrs\":[\"10.231.0.1/24\",\"fd00:231::1/64\""))
        << info.body;
  }
  // When present, it names the instance id from ec2Answer.
  if (reqs.size() == 3) {
    EXPECT_EQ(reqs[2].target, "/api/v1/agent/instance");
    EXPECT_EQ(reqs[2].body, "{\"source\":\"e2e-reports\",\"instanceid\":\"i-0e2e0e2e\"}");
  }

  ASSERT_TRUE(agent.signal(SIGTERM));
  EXPECT_EQ(agent.waitExit(10000), 0) << agent.output();
  // Read after exit, so the log holds every send attempt made up to termination.
  std::string log = layout.log();
  EXPECT_FALSE(contains(log, "error sending")) << log;
  // Counted after exit, so any report sent after the snapshot would show here.
  EXPECT_EQ(server.requests().size(), reqs.size()) << "nothing sent again before the next interval";
}

}  // namespace
}  // namespace qv
