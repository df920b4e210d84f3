/*
 * Tests ReportServerMetric and the UDP path beneath it. A test::UdpReceiver listens on a local
 * port and test::SenderToReceiver points the global sender at it, so each sample's datagram can be
 * received and decoded. Each sample goes out as one datagram. A metric or source name longer than
 * 255 bytes is refused before sending. In debug mode every sample, sent or not, is followed by a
 * "<seconds> @ <metric> = <value>" line. Resolution failures are logged and the sample dropped,
 * while a port with no listener is not treated as an error.
 */
#include "runtime/sender.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/settings.h"
#include "support/test_support.h"

namespace qv {
namespace {

// A fixed time in whole seconds, so the datagram's seconds field and the debug line can be
// compared exactly.
const Time kAt = Time(std::chrono::seconds(1620194100));

TEST(ReportServerMetric, SendsOneDatagramToTheServer) {
  test::UdpReceiver rx;
  test::SenderToReceiver link(rx, "web1");
  test::LogCapture log;
  ReportServerMetric("sys.os.loadavg", kAt, 0.5);
  auto d = rx.receive();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->valid);
  EXPECT_EQ(d->type, 'C');
  EXPECT_EQ(d->source, "web1");
  EXPECT_EQ(d->metric, "sys.os.loadavg");
  EXPECT_EQ(d->seconds, 1620194100);
  EXPECT_EQ(d->value, 0.5);
  EXPECT_TRUE(log.lines().empty());  // no per-sample line unless debugging
}

TEST(ReportServerMetric, DebugLineFollowsEverySample) {
  test::UdpReceiver rx;
  test::SenderToReceiver link(rx);
  debugMode = true;
  test::LogCapture log;
  ReportServerMetric("sys.mem.free", kAt, 0.5);
  EXPECT_TRUE(rx.receive());
  // The value is printed with two decimals, so 0.5 becomes "0.50".
  EXPECT_EQ(log.lines(), std::vector<std::string>{"1620194100 @ sys.mem.free = 0.50"});
}

TEST(ReportServerMetric, OverlongNamesAreRefusedWhole) {
  test::UdpReceiver rx;
  test::SenderToReceiver link(rx);
  debugMode = true;
  test::LogCapture log;
  std::string metric(256, 'm');
  ReportServerMetric(metric, kAt, 1);
  EXPECT_FALSE(rx.receive(200));
  // The refusal line comes first, and the debug line for the sample is still printed after it.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "sample not sent: metric [" + metric + "] is 256 bytes, more than 255");
  EXPECT_EQ(log.lines()[1], "1620194100 @ " + metric + " = 1.00");

  // 255 bytes still fit.
  ReportServerMetric(std::string(255, 'm'), kAt, 1);
  auto d = rx.receive();
  ASSERT_TRUE(d);
  // The datagram's size is a fixed part plus the metric name's bytes, so 255 here shows the name
  // went out whole.
  EXPECT_EQ(d->bytes.size(), 19u + 9 + 255);

  // The source name is held to the same 255-byte limit, and nothing is sent.
  agentName = std::string(256, 'a');
  log.clear();
  ReportServerMetric("x", kAt, 1);
  EXPECT_FALSE(rx.receive(200));
  EXPECT_NE(log.lines().at(0).find("is 256 bytes"), std::string::npos);
}

TEST(SendUdp, UnresolvableHostIsLoggedAndDropped) {
  test::UdpReceiver rx;
  test::SenderToReceiver link(rx);
  debugMode = true;
  sender.Host = "no-such-host.invalid";
  test::LogCapture log;
  ReportServerMetric("x", kAt, 2);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The line starts with the sendUdp prefix and names the host that could not be resolved. The
  // sample's debug line still follows.
  EXPECT_EQ(lines[0].rfind("sendUdp: udp error: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("no-such-host.invalid"), std::string::npos);
  EXPECT_EQ(lines[1], "1620194100 @ x = 2.00");
}

TEST(SendUdp, Ipv6LiteralIsReachable) {
  // A receiver on ::1; skipped where the machine has no IPv6 loopback.
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  struct sockaddr_in6 addr = {};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  test::UdpReceiver unused;
  test::SenderToReceiver link(unused);
  sender.Host = "::1";
  agentMetricsPort = ntohs(addr.sin6_port);
  test::LogCapture log;
  ReportServerMetric("sys.os.loadavg", kAt, 1);
  char buf[600];
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  // The same size rule as above, with 14 bytes for "sys.os.loadavg".
  EXPECT_EQ(n, 19 + 9 + 14);
  EXPECT_TRUE(log.lines().empty());
}

TEST(SendUdp, NobodyListeningCountsAsSent) {
  int port;
  {
    test::UdpReceiver gone;
    port = gone.port();
  }
  test::UdpReceiver unused;
  test::SenderToReceiver link(unused);
  agentMetricsPort = port;
  test::LogCapture log;
  StoreMetricRequest r;
  r.Metric = "m";
  // The receiver was closed before the send. UDP reports nothing when no one listens, so SendUsing
  // returns no error and nothing is logged.
  EXPECT_FALSE(r.SendUsing(sender));
  EXPECT_TRUE(log.lines().empty());
}

TEST(SendUsing, OverlongNameIsRefusedAndNothingSent) {
  test::UdpReceiver rx;
  test::SenderToReceiver link(rx);
  test::LogCapture log;
  StoreMetricRequest r;
  r.Source = "a";
  r.Metric = std::string(256, 'm');
  // SendUsing returns the refusal as an error text. Logging it is left to its caller.
  EXPECT_EQ(r.SendUsing(sender).text(), "metric [" + r.Metric + "] is 256 bytes, more than 255");
  EXPECT_FALSE(rx.receive(200));
  EXPECT_TRUE(log.lines().empty()) << "the caller decides what is logged";
}

}  // namespace
}  // namespace qv
