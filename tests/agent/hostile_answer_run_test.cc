// The agent binary against answers a hostile or unusual server gives: chunk
// framing without end from the monitoring server and from the DigitalOcean
// metadata service, and interim answers before the final one. Stand-ins on
// 127.0.0.1 and on 169.254.169.254:80, all inside this binary's private
// network namespace; reportinterval=20, real signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "support/agent_process.h"
#include "support/agent_run.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr int kFirstReportsMs = 60000;  // the first wait is at most 19 s
// A fault catch, not a target: a client that keeps endless framing holds the
// stand-in's 64 MiB.
constexpr long kGrowthBoundKb = 32 * 1024;

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// A chunk-size line whose extension never ends; a trailer line that never ends.
const test::HttpAnswer kEndlessExtension = {.raw = kChunkedHead + "1;", .repeat = "e"};
const test::HttpAnswer kEndlessTrailer = {.raw = kChunkedHead + "0\r\nX-Trailer: ", .repeat = "t"};

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long kbOf(const std::string& statusValue) { return strtol(statusValue.c_str(), nullptr, 10); }

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

struct Agent : test::AgentRun {
  test::HttpServer data;  // the server's data port: the reports
  long startHwmKb = 0;

  void start(const std::string& name, const std::string& extra) {
    ASSERT_TRUE(data.ok()) << data.error();
    layout.writeConfig(test::runConfig(receiver.port(), data.port(), name, extra));
    ASSERT_EQ(process.start(layout.sbin()), test::AgentProcess::Start::ok);
    ASSERT_TRUE(process.waitSubscribed(20000)) << process.output() << layout.log();
    startHwmKb = kbOf(process.status("VmHWM"));
  }
  std::string infoBody() const {
    for (const auto& r : data.requests())
      if (r.target == "/api/v1/agent/info") return r.body;
    return "";
  }
  void expectMemoryBounded() const {
    long grown = kbOf(process.status("VmHWM")) - startHwmKb;
    EXPECT_LT(grown, kGrowthBoundKb) << "kB more at the peak than at the start";
  }
  void stopInOrder() {
    ASSERT_TRUE(process.signal(SIGTERM));
    EXPECT_EQ(process.waitExit(30000), 0) << layout.log();
    std::istringstream in(layout.log());
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(test::logMessage(last), "agent exiting");
  }
};

// One run of two agents side by side, both asking the same DigitalOcean
// stand-in, which sends endless framing (the EC2 items answer 404). The
// first agent's monitoring server answers its reports with endless framing
// too; the second one's answers "100 Continue" and then "200 OK".
TEST(HostileAnswerRun, EndlessFramingFailsAtItsLimitAndInterimAnswersAreReadPast) {
  QV_REQUIRE_PRIVATE_NETWORK();
  test::HttpServer metadata("169.254.169.254", 80);
  ASSERT_TRUE(metadata.ok()) << metadata.error();
  metadata.setHandler([](const test::HttpRequestSeen& r) {
    if (r.target == "/metadata/v1.json") return kEndlessExtension;
    return test::HttpAnswer{.status = 404, .reason = "Not Found"};
  });

  Agent hostile, interim;
  std::mutex mu;
  int64_t graphsAskedMicros = 0;
  hostile.data.setHandler([&](const test::HttpRequestSeen& r) {
    if (r.target == "/api/v1/agent/graphs") {
      std::lock_guard lock(mu);
      graphsAskedMicros = nowMicros();
      return kEndlessExtension;
    }
    return r.target == "/api/v1/agent/info" ? kEndlessTrailer : test::HttpAnswer{};
  });
  interim.data.answerAll({.interim = "HTTP/1.1 100 Continue\r\n\r\n", .body = "taken"});
  ASSERT_NO_FATAL_FAILURE(hostile.start("hostile-framing", ""));
  ASSERT_NO_FATAL_FAILURE(interim.start("hostile-interim", "debug = 1\n"));

  // The info report's line, of failure or (in debug mode) of success, ends
  // the first reports.
  for (Agent* a : {&hostile, &interim})
    ASSERT_TRUE(test::waitForText(a->layout.logPath(), "source info report", kFirstReportsMs)) << a->layout.log();

  // The monitoring server's framing fails each report at the limit, after
  // the status.
  std::string log = hostile.layout.log();
  std::string error = "read 127.0.0.1:" + std::to_string(hostile.data.port()) +
                      ": chunk line or trailer over the limit of 65536 bytes";
  auto readLines = test::linesWith(log, "sendTcp: error reading response: " + error);
  EXPECT_EQ(readLines.size(), 2u) << log;
  EXPECT_EQ(test::linesWith(log, "error sending agent graphs report: " + error).size(), 1u) << log;
  EXPECT_EQ(test::linesWith(log, "error sending source info report: " + error).size(), 1u) << log;
  if (!readLines.empty()) {
    std::lock_guard lock(mu);
    double took = double(test::logLineMicros(readLines[0]) - graphsAskedMicros) / 1e6;
    EXPECT_LT(took, 5.0) << "at the limit, not at the report's 5 s deadline";
  }

  // The DigitalOcean framing leaves the droplet out, and the description
  // still goes.
  for (Agent* a : {&hostile, &interim}) {
    std::string info = a->infoBody();
    EXPECT_TRUE(contains(info, "\"server\":{")) << info;
    EXPECT_FALSE(contains(info, "\"doinfo\"")) << info;
    a->expectMemoryBounded();
  }
  EXPECT_GE(metadata.requests().size(), 2u);

  // The interim answers are read past: every report a success.
  log = interim.layout.log();
  EXPECT_TRUE(contains(log, "agent graphs report sent succesfully")) << log;
  EXPECT_TRUE(contains(log, "source info report sent succesfully")) << log;
  EXPECT_TRUE(test::linesWith(log, "error sending").empty()) << log;
  EXPECT_TRUE(test::linesWith(log, "sendTcp:").empty()) << log;

  hostile.stopInOrder();
  interim.stopInOrder();
}

}  // namespace
}  // namespace qv
