/*
 * Tests the agent's HTTP report senders for graphs, instance and source info against a local test
 * HTTP server on 127.0.0.1. Each test sets how the server answers, calls one Send* function, then
 * checks the captured log lines and the requests the server recorded. The fixture overrides the
 * global sender host, agent name, data port and debug flag for each test and puts them back
 * afterwards, so no test leaks settings into the next. A table of answers runs through one
 * parameterised test. The other tests cover unreadable bodies, framing limits, refused and silent
 * connections, IPv6 hosts, host text that cannot form a URL, and records that cannot be encoded.
 */
#include "runtime/report_sender.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "models/json.h"
#include "runtime/sender.h"
#include "runtime/settings.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using test::HttpAnswer;
using test::HttpDelivery;
using test::HttpServer;
using Lines = std::vector<std::string>;

// Builds one graph with one metric. It is called again wherever the expected JSON is written, so
// the test's encoding and the sender's start from equal values.
std::vector<Graph> loadGraph() {
  Graph g;
  g.Name = "Load Average";
  GraphMetric m;
  m.Source = "testagent";
  m.Metric = "sys.os.loadavg";
  g.Metrics = {m};
  return {g};
}

// The optional ServerInfo must be emplaced before its fields can be set through the arrow
// operator.
SourceInfo someInfo() {
  SourceInfo info;
  info.Version = 1;
  info.AgentVersion = agentVersion;
  info.ServerInfo = ServerInfo{};
  info.ServerInfo->CPUCount = 2;
  info.ServerInfo->Hostname = "localhost";
  return info;
}

// Points the reports at a stand-in server on 127.0.0.1 and restores the
// settings afterwards.
class ReportSenderTest : public testing::Test {
 protected:
  // The old values are read in the initialiser list, before the body overwrites them. Debug mode
  // is on so that a successful send logs a line the tests can compare.
  ReportSenderTest()
      : oldHost_(sender.Host), oldName_(agentName), oldPort_(agentDataPort), oldDebug_(debugMode) {
    sender.Host = "127.0.0.1";
    agentDataPort = server_.port();
    agentName = "testagent";
    debugMode = true;
  }
  // Puts back every global the constructor changed, including agentDataPort, which some tests move
  // again.
  ~ReportSenderTest() override {
    sender.Host = oldHost_;
    agentName = oldName_;
    agentDataPort = oldPort_;
    debugMode = oldDebug_;
  }
  // A server that could not open its port stops the test here with its error text, before any
  // report is sent.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  // Builds the URL a report of the given kind is posted to, from the loopback address, this run's
  // server port and the /api/v1/agent/ path. It matches the URL the sender prints in its "ignoring
  // 404" line.
  std::string url(const std::string& kind) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/v1/agent/" + kind;
  }

  HttpServer server_;
  test::LogCapture log_;

 private:
  std::string oldHost_, oldName_;
  int64_t oldPort_;
  bool oldDebug_;
};

// The server's body is read and thrown away. What counts is that exactly one POST arrived,
// carrying the report encoded as writeJson encodes it, with a Content-Length equal to that body's
// size and without chunked transfer encoding.
TEST_F(ReportSenderTest, GraphsReportIsPostedAsJson) {
  server_.answerAll({.body = "accepted, and dropped"});
  SendAgentGraphsReport("testagent", loadGraph());
  EXPECT_EQ(log_.lines(), Lines{"agent graphs report sent succesfully"});

  ASSERT_EQ(server_.requests().size(), 1u);
  const auto seen = server_.requests()[0];
  std::string want;
  // writeJson is asserted false here, and false is taken as a successful write. want then holds
  // the body the sender must have posted.
  ASSERT_FALSE(writeJson(AgentReport{.Source = "testagent", .Graphs = loadGraph()}, want));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/v1/agent/graphs");
  EXPECT_EQ(seen.body, want);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(seen.header("Connection"), "close");
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  // header() of an absent header is falsy, so this checks that the request was not sent chunked.
  EXPECT_FALSE(seen.header("Transfer-Encoding"));
}

// Two sends produce two requests in call order. The instance report takes its source from
// agentName ("testagent"), while the info report carries the source passed to it ("web1").
TEST_F(ReportSenderTest, InstanceAndInfoReportsCarryTheirRecords) {
  SendAgentInstanceReport("i-0123456789abcdef0");
  SendAgentSourceInfoReport("web1", someInfo());
  EXPECT_EQ(log_.lines(),
            (Lines{"agent instance report sent succesfully", "source info report sent succesfully"}));
  ASSERT_EQ(server_.requests().size(), 2u);
  std::string instance, info;
  ASSERT_FALSE(writeJson(AgentInstanceReport{.Source = "testagent", .InstanceId = "i-0123456789abcdef0"}, instance));
  ASSERT_FALSE(writeJson(AgentSourceInfoReport{.Source = "web1", .Info = someInfo()}, info));
  EXPECT_EQ(server_.requests()[0].target, "/api/v1/agent/instance");
  EXPECT_EQ(server_.requests()[0].body, instance);
  EXPECT_EQ(server_.requests()[1].target, "/api/v1/agent/info");
  EXPECT_EQ(server_.requests()[1].body, info);
}

// With debug mode off, neither the accepted 404 on the info report nor the 200 on graphs logs
// anything. Both requests still reach the server. answerAll({}) puts the server back to its
// default answer.
TEST_F(ReportSenderTest, SuccessIsQuietOutOfDebugMode) {
  debugMode = false;
  server_.answerAll({.status = 404, .reason = "Not Found"});
  SendAgentSourceInfoReport("testagent", someInfo());
  server_.answerAll({});
  SendAgentGraphsReport("testagent", loadGraph());
  EXPECT_EQ(log_.lines(), Lines{});
  EXPECT_EQ(server_.requests().size(), 2u);
}

// One row per answer and kind; "@URL" in a line stands for the report's URL.
enum class Kind { graphs, instance, info };
// want is the exact log, in order. "@URL" is filled in at run time because the server's port
// differs from run to run.
struct StatusCase {
  const char* name;
  Kind kind;
  HttpAnswer answer;
  Lines want;
};
// Only the info report accepts a 404: it logs that it ignores it and then reports success, while
// the same 404 on graphs or instance fails. Every other status except 200 fails, even 101, 201 and
// 204, and a redirect is not followed. Interim 1xx heads are skipped, so "100 then 200" succeeds
// and "103 then 404" on info is still the accepted 404. The code is printed as received (099 keeps
// its zero), and an empty reason leaves a trailing blank.
const StatusCase kStatusCases[] = {
    {"graphs_200_chunked",
     Kind::graphs,
     {.body = std::string(10000, 'c'), .delivery = HttpDelivery::chunked},
     {"agent graphs report sent succesfully"}},
    {"graphs_404",
     Kind::graphs,
     {.status = 404, .reason = "Not Found"},
     {"sendTcp: HTTP POST failed with status: 404 Not Found",
      "error sending agent graphs report: HTTP POST failed: 404 Not Found"}},
    {"instance_404",
     Kind::instance,
     {.status = 404, .reason = "Not Found"},
     {"sendTcp: HTTP POST failed with status: 404 Not Found",
      "error sending agent instance report: HTTP POST failed: 404 Not Found"}},
    {"info_404",
     Kind::info,
     {.status = 404, .reason = "Not Found", .body = "no such page"},
     {"sendTcp: ignoring 404 on URL @URL", "source info report sent succesfully"}},
    {"graphs_201",
     Kind::graphs,
     {.status = 201, .reason = "Created"},
     {"sendTcp: HTTP POST failed with status: 201 Created",
      "error sending agent graphs report: HTTP POST failed: 201 Created"}},
    {"graphs_204",
     Kind::graphs,
     {.status = 204, .reason = "No Content"},
     {"sendTcp: HTTP POST failed with status: 204 No Content",
      "error sending agent graphs report: HTTP POST failed: 204 No Content"}},
    {"info_500",
     Kind::info,
     {.status = 500, .reason = "Kaput Today", .body = "sorry"},
     {"sendTcp: HTTP POST failed with status: 500 Kaput Today",
      "error sending source info report: HTTP POST failed: 500 Kaput Today"}},
    {"graphs_500_without_reason",
     Kind::graphs,
     {.status = 500, .reason = ""},
     {"sendTcp: HTTP POST failed with status: 500 ",
      "error sending agent graphs report: HTTP POST failed: 500 "}},
    {"graphs_code_with_leading_zero",
     Kind::graphs,
     {.raw = "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n"},
     {"sendTcp: HTTP POST failed with status: 099 Odd",
      "error sending agent graphs report: HTTP POST failed: 099 Odd"}},
    {"graphs_continue_then_200",
     Kind::graphs,
     {.interim = "HTTP/1.1 100 Continue\r\n\r\n", .body = "accepted"},
     {"agent graphs report sent succesfully"}},
    {"info_early_hints_then_404",
     Kind::info,
     {.interim = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
      .status = 404,
      .reason = "Not Found"},
     {"sendTcp: ignoring 404 on URL @URL", "source info report sent succesfully"}},
    {"graphs_switching_protocols_is_final",
     Kind::graphs,
     {.status = 101, .reason = "Switching Protocols"},
     {"sendTcp: HTTP POST failed with status: 101 Switching Protocols",
      "error sending agent graphs report: HTTP POST failed: 101 Switching Protocols"}},
    {"graphs_redirect_not_followed",
     Kind::graphs,
     {.status = 307, .reason = "Temporary Redirect", .headers = {{"Location", "/api/v1/agent/elsewhere"}}},
     {"sendTcp: HTTP POST failed with status: 307 Temporary Redirect",
      "error sending agent graphs report: HTTP POST failed: 307 Temporary Redirect"}},
};
// Combines the report fixture with a StatusCase parameter, so each table row gets its own server
// and restored settings.
class ReportStatus : public ReportSenderTest, public testing::WithParamInterface<StatusCase> {};
TEST_P(ReportStatus, IsJudgedAndLogged) {
  const StatusCase& c = GetParam();
  server_.answerAll(c.answer);
  const char* kind = "";
  // Sends the report of the row's kind and records the path suffix that url() needs for the "@URL"
  // lines.
  switch (c.kind) {
    case Kind::graphs:
      SendAgentGraphsReport("testagent", loadGraph());
      kind = "graphs";
      break;
    case Kind::instance:
      SendAgentInstanceReport("i-1");
      kind = "instance";
      break;
    case Kind::info:
      SendAgentSourceInfoReport("testagent", someInfo());
      kind = "info";
      break;
  }
  // For example, "sendTcp: ignoring 404 on URL @URL" on an info row becomes that line ending in
  // the info URL with this run's port.
  Lines want = c.want;
  for (auto& line : want)
    if (size_t at = line.find("@URL"); at != std::string::npos) line.replace(at, 4, url(kind));
  EXPECT_EQ(log_.lines(), want);
  std::this_thread::sleep_for(milliseconds(50));  // a followed redirect would show here
  // Exactly one request per report: no retry, and no second request to a redirect's Location.
  EXPECT_EQ(server_.requests().size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(All, ReportStatus, testing::ValuesIn(kStatusCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A failure that sendTcp logs: its line, then the operation's line with the
// same error text.
void expectFailure(const Lines& lines, const std::string& sendTcpPrefix,
                   const std::string& operationPrefix) {
  // Exactly two lines are required. rfind(prefix, 0) == 0 tests that the first line starts with
  // the sendTcp prefix. The rest of that line is the error, which must be non-empty and must
  // appear unchanged after the operation's prefix in the second line.
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  ASSERT_EQ(lines[0].rfind(sendTcpPrefix, 0), 0u) << lines[0];
  std::string error = lines[0].substr(sendTcpPrefix.size());
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(lines[1], operationPrefix + error);
}

// A 200 whose body is cut short still fails the report, because the body is read to its end before
// success is logged.
TEST_F(ReportSenderTest, BodyThatCannotBeReadFailsTheReport) {
  server_.answerAll({.body = std::string(5000, 'x'), .delivery = HttpDelivery::cut});
  SendAgentGraphsReport("testagent", loadGraph());
  expectFailure(log_.lines(), "sendTcp: error reading response: ", "error sending agent graphs report: ");

  // An accepted 404 reads its body too.
  log_.clear();
  // The 404 is logged as ignored first. Only afterwards does the reset inside the body produce the
  // two failure lines, which gives three lines in all.
  server_.answerAll({.status = 404, .reason = "Not Found", .body = std::string(5000, 'x'),
                     .delivery = HttpDelivery::resetInBody});
  SendAgentSourceInfoReport("testagent", someInfo());
  Lines lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "sendTcp: ignoring 404 on URL " + url("info"));
  expectFailure({lines[1], lines[2]}, "sendTcp: error reading response: ",
                "error sending source info report: ");
}

// Framing without end fails at its limit, long before the report's
// deadline: after the status while reading the body, before it while
// reading the heads.
TEST_F(ReportSenderTest, FramingWithoutEndFailsAtItsLimit) {
  // Reading errors are prefixed with "read host:port: ".
  const std::string where = "read 127.0.0.1:" + std::to_string(server_.port()) + ": ";
  // After the chunked head comes a chunk-size line "1;" followed by an endless run of "e". That
  // line never ends, so the reader stops once it passes 65536 bytes.
  server_.answerAll({.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", .repeat = "e"});
  auto start = std::chrono::steady_clock::now();
  SendAgentGraphsReport("testagent", loadGraph());
  // Ending well inside kReportDeadline shows that the size limit, not the deadline, stopped the
  // read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kReportDeadline);
  std::string error = where + "chunk line or trailer over the limit of 65536 bytes";
  EXPECT_EQ(log_.lines(), (Lines{"sendTcp: error reading response: " + error,
                                 "error sending agent graphs report: " + error}));

  log_.clear();
  // An endless series of 100 Continue heads. Each one is skipped, but together they pass the head
  // limit. Since no final status was ever taken, the error is logged as "unable to do HTTP POST"
  // rather than as a reading error.
  server_.answerAll({.repeat = "HTTP/1.1 100 Continue\r\n\r\n"});
  start = std::chrono::steady_clock::now();
  SendAgentSourceInfoReport("testagent", someInfo());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kReportDeadline);
  error = where + "answer head over the limit of 65536 bytes";
  EXPECT_EQ(log_.lines(), (Lines{"sendTcp: unable to do HTTP POST: " + error,
                                 "error sending source info report: " + error}));
}

TEST_F(ReportSenderTest, LargeBodyIsReadToItsEndAndDropped) {
  server_.answerAll({.body = std::string(9 << 20, 'b')});  // beyond Beast's default 8 MB
  SendAgentGraphsReport("testagent", loadGraph());
  // A body that large is no failure: it is read to the end and dropped, and the report counts as
  // sent.
  EXPECT_EQ(log_.lines(), Lines{"agent graphs report sent succesfully"});
}

TEST_F(ReportSenderTest, RefusedConnection) {
  // A port that was free a moment ago.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. Closing the
  // socket leaves nothing listening there, so the connect is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  agentDataPort = ntohs(a.sin_port);
  SendAgentInstanceReport("i-1");
  // The error text is "dial tcp host:port: " followed by the system's message for the refused
  // connect.
  std::string error = "dial tcp 127.0.0.1:" + std::to_string(agentDataPort) + ": Connection refused";
  EXPECT_EQ(log_.lines(), (Lines{"sendTcp: unable to do HTTP POST: " + error,
                                 "error sending agent instance report: " + error}));
}

// The one test that waits for the report's whole limit.
TEST_F(ReportSenderTest, AnswerThatNeverComesFailsWithinTheLimit) {
  server_.answerAll({.delivery = HttpDelivery::never});
  auto start = std::chrono::steady_clock::now();
  SendAgentGraphsReport("testagent", loadGraph());
  auto took = std::chrono::steady_clock::now() - start;
  // The send must not end before the deadline, less 100 ms of slack, and must end within three
  // deadlines.
  EXPECT_LT(took, 3 * kReportDeadline);
  EXPECT_GE(took, kReportDeadline - milliseconds(100));
  // The message names the host, the port and the limit as text.
  std::string error = "no answer from 127.0.0.1:" + std::to_string(server_.port()) + " within 5s";
  EXPECT_EQ(log_.lines(), (Lines{"sendTcp: unable to do HTTP POST: " + error,
                                 "error sending agent graphs report: " + error}));
}

TEST_F(ReportSenderTest, Ipv6ServerIsWrittenInBrackets) {
  // A second server on the IPv6 loopback. The test is skipped on machines where it cannot open.
  HttpServer v6("::1");
  if (!v6.ok()) GTEST_SKIP() << v6.error();
  sender.Host = "::1";
  agentDataPort = v6.port();
  v6.answerAll({.status = 404, .reason = "Not Found"});
  SendAgentSourceInfoReport("testagent", someInfo());
  // An IPv6 literal is written in brackets, both in the logged URL and in the Host header.
  std::string hostPort = "[::1]:" + std::to_string(v6.port());
  EXPECT_EQ(log_.lines(), (Lines{"sendTcp: ignoring 404 on URL http://" + hostPort + "/api/v1/agent/info",
                                 "source info report sent succesfully"}));
  ASSERT_EQ(v6.requests().size(), 1u);
  EXPECT_EQ(v6.requests()[0].header("Host"), hostPort);
}

TEST_F(ReportSenderTest, ServerTextThatCannotStandInAUrlFailsTheReport) {
  sender.Host = "monitor host";  // a hosts-file name with a blank
  SendAgentSourceInfoReport("testagent", someInfo());
  std::string error = "\"monitor host\" cannot stand as the host of a URL";
  EXPECT_EQ(log_.lines(), (Lines{"sendTcp: unable to do HTTP POST: " + error,
                                 "error sending source info report: " + error}));
  // No connection was made: the host text is refused while the URL is built, before any dial.
  EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(ReportSenderTest, RecordThatCannotBeEncodedIsNotSent) {
  std::vector<Graph> graphs = loadGraph();
  // A NaN threshold makes encoding fail, so the report is logged as failed and never sent.
  graphs[0].Metrics[0].Thresholds["warn"] = std::nan("");
  SendAgentGraphsReport("testagent", graphs);
  expectFailure(log_.lines(), "sendTcp: unable to encode as json: ", "error sending agent graphs report: ");
  EXPECT_EQ(server_.connections(), 0u);
}

}  // namespace
}  // namespace qv
