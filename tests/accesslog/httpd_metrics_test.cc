/*
 * Tests HttpdMetrics over a one-minute window. Init names the log, sets the window and zeroes the
 * counts; each Update scans one file into the counters; Finish sends the eleven metrics over UDP
 * to a test receiver, stamped with the time it is given. The cases cover the window's edges,
 * status classes, the rule that ends a scan, logging of file failures and an empty log name.
 */
#include "accesslog/httpd_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time(1620194100s);  // 2021-05-05 05:55:00 UTC
const Time kEnd = kStart + 60s;

std::string line(const std::string& host, const std::string& time, const std::string& status,
                 const std::string& bytes) {
  return host + " - - [" + time + "] \"GET /index.html HTTP/1.1\" " + status + " " + bytes +
         " \"https://example.org/\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n";
}

// The worked example: three counted lines between lines that are not
// counted, the newest beyond the window and the oldest before it.
std::string workedExample() {
  // The window runs from 05:55:00 inclusive to 05:56:00 exclusive, and the file is read from its
  // end. The 500 line at 05:56:00 is skipped. The 404 line counts, and so does the +0200 line at
  // 05:55:30 UTC. The 304 line is dropped for its hyphen, the garbage is passed over and the
  // 05:55:00 line counts. The 05:54:59 line ends the scan.
  return line("10.0.0.9", "05/May/2021:05:54:10 +0000", "200", "999") +  // before: never reached
         line("10.0.0.1", "05/May/2021:05:54:59 +0000", "200", "999") +  // before: stops
         line("10.0.0.1", "05/May/2021:05:55:00 +0000", "200", "100") +
         "garbage that is no log line\n" +
         line("10.0.0.2", "05/May/2021:07:55:30 +0200", "200", "200") +
         line("10.0.0.2", "05/May/2021:05:55:40 +0000", "304", "-") +  // no bytes: not counted
         line("10.0.0.1", "5/may/2021:05:55:59 +0000", "404", "0") +
         line("10.0.0.3", "05/May/2021:05:56:00 +0000", "500", "5");  // the running minute
}

TEST(HttpdMetricsTest, WorkedExampleOnTheWire) {
  test::UdpReceiver receiver;
  test::SenderToReceiver to(receiver, "web-1");
  test::TempDir dir;
  HttpdMetrics m;
  m.Init("shop", kStart, kEnd);
  m.Update(dir.write("access.log", workedExample()));
  ASSERT_TRUE(m.Finish(kStart));

  struct Want { const char* metric; double value; };
  const Want want[] = {
      {"httpd.response.1xx:shop", 0},     {"httpd.response.2xx:shop", 2},
      {"httpd.response.3xx:shop", 0},     {"httpd.response.4xx:shop", 1},
      {"httpd.response.5xx:shop", 0},     {"httpd.requests.permin:shop", 3},
      {"httpd.requests.persec:shop", 0.05}, {"httpd.sentbytes.permin:shop", 300},
      {"httpd.sentbytes.persec:shop", 5}, {"httpd.uniqueips.permin:shop", 2},
      {"httpd.uniqueips.persec:shop", 2.0 / 60},
  };
  std::vector<test::Datagram> got = receiver.drain();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(want[i].metric);
    EXPECT_TRUE(got[i].valid);
    EXPECT_EQ(got[i].source, "web-1");
    EXPECT_EQ(got[i].metric, want[i].metric);
    // The stamp is Finish's argument, kStart, not the time of any line.
    EXPECT_EQ(got[i].seconds, 1620194100);
    EXPECT_DOUBLE_EQ(got[i].value, want[i].value);
  }
}

TEST(HttpdMetricsTest, NothingCountedSendsNothing) {
  test::UdpReceiver receiver;
  test::SenderToReceiver to(receiver);
  test::LogCapture log;  // the missing file's line
  test::TempDir dir;
  HttpdMetrics m;
  m.Init("quiet", kStart, kEnd);
  m.Update(dir.write("a.log", line("h", "05/May/2021:05:57:00 +0000", "200", "1")));
  m.Update(dir.path() + "/missing.log");
  // The only line lies after the window and the other file is missing, so nothing is counted and
  // Finish reports false without sending.
  EXPECT_FALSE(m.Finish(kStart));
  EXPECT_TRUE(receiver.drain(200).empty());
}

TEST(HttpdMetricsTest, FilesOfOneLogAddUpAndInitStartsAfresh) {
  test::TempDir dir;
  std::string a = dir.write("a.log", line("h1", "05/May/2021:05:55:01 +0000", "201", "10"));
  std::string b = dir.write("b.log", line("h1", "05/May/2021:05:55:02 +0000", "503", "20"));
  HttpdMetrics m;
  m.Init("web", kStart, kEnd);
  m.Update(a);
  m.Update(b);
  EXPECT_EQ(m.EntryCount, 2);
  EXPECT_EQ(m.SentBytes, 30);
  EXPECT_EQ(m.RemoteIps.size(), 1u);
  // Codes is indexed by status class, so 201 lands in Codes[1] and 503 in Codes[4].
  EXPECT_EQ(m.Codes[1], 1);
  EXPECT_EQ(m.Codes[4], 1);

  // Init clears every count and replaces the key, then moves the window a minute on, past both
  // files' lines.
  m.Init("other", kEnd, kEnd + 60s);
  EXPECT_EQ(m.EntryCount, 0);
  EXPECT_EQ(m.SentBytes, 0);
  EXPECT_TRUE(m.RemoteIps.empty());
  for (int64_t c : m.Codes) EXPECT_EQ(c, 0);
  EXPECT_EQ(m.Key, "other");
  m.Update(a);  // now older than the window
  EXPECT_EQ(m.EntryCount, 0);
}

TEST(HttpdMetricsTest, StatusesOutsideTheClassesCountEverywhereElse) {
  HttpdMetrics m;
  m.Init("web", kStart, kEnd);
  // 100 and 199 go to Codes[0], 200 and 299 to Codes[1], and 300, 404 and 599 one each to their
  // classes. 600, 99, 0 and -200 fall in no class, yet all eleven add to EntryCount and SentBytes.
  for (int64_t status : {100, 199, 200, 299, 300, 404, 599, 600, 99, 0, -200}) m.updateOne("h", status, 1);
  EXPECT_EQ(m.Codes[0], 2);
  EXPECT_EQ(m.Codes[1], 2);
  EXPECT_EQ(m.Codes[2], 1);
  EXPECT_EQ(m.Codes[3], 1);
  EXPECT_EQ(m.Codes[4], 1);
  EXPECT_EQ(m.EntryCount, 11);
  EXPECT_EQ(m.SentBytes, 11);
}

// Lines out of time order: the first older line ends the file's scan, so an
// in-window line above it is lost; an over-long line is passed over.
TEST(HttpdMetricsTest, ScanEndsAtTheFirstOlderLineAndPassesOverLongLines) {
  test::TempDir dir;
  // In the window, but its 50000-byte host makes the line over-long. Scanning back from b, it is
  // passed over, a counts, and old ends the scan before lost is reached.
  std::string longLine = line(std::string(50000, 'x'), "05/May/2021:05:55:05 +0000", "200", "1");
  std::string content = line("lost", "05/May/2021:05:55:01 +0000", "200", "1") +
                        line("old", "05/May/2021:05:40:00 +0000", "200", "1") +
                        line("a", "05/May/2021:05:55:02 +0000", "200", "1") + longLine +
                        line("b", "05/May/2021:05:55:03 +0000", "200", "1");
  HttpdMetrics m;
  m.Init("web", kStart, kEnd);
  m.Update(dir.write("a.log", content));
  EXPECT_EQ(m.EntryCount, 2);
  EXPECT_EQ(m.RemoteIps.size(), 2u);
  EXPECT_TRUE(m.RemoteIps.contains("a"));
  EXPECT_TRUE(m.RemoteIps.contains("b"));
}

TEST(HttpdMetricsTest, FileFailureLoggedOncePerPath) {
  test::TempDir dir;
  test::LogCapture log;
  std::string missing = dir.path() + "/gone.log";
  std::string sub = dir.mkdir("logs.d");
  dir.write("logs.d/x", "x\n");
  HttpdMetrics m;
  // Init runs between the three passes, and the record of a logged path outlives it. Pass 0 logs
  // both failures. Later passes log nothing, even though the file was readable on pass 2 and fails
  // again afterwards.
  for (int pass = 0; pass < 3; pass++) {
    m.Init("web", kStart, kEnd);
    m.Update(missing);
    m.Update(sub);
    if (pass == 1) {
      // Readable for one pass, then gone again: still no second line.
      dir.write("gone.log", line("h", "05/May/2021:05:55:01 +0000", "200", "1"));
    } else if (pass == 2) {
      std::filesystem::remove(missing);
    }
  }
  m.Update(missing);
  std::vector<std::string> want = {"open " + missing + ": No such file or directory",
                                   "read " + sub + ": Is a directory"};
  // One line per path in the order first seen: the failing operation, the path and the system's
  // error text.
  EXPECT_EQ(log.lines(), want);
}

TEST(HttpdMetricsTest, EmptyLogNameEndsMetricsWithTheColon) {
  test::UdpReceiver receiver;
  test::SenderToReceiver to(receiver);
  HttpdMetrics m;
  m.Init("", kStart, kEnd);
  m.updateOne("h", 200, 1);
  // Five seconds after kStart, so the stamp below shows that Finish's time is used as given.
  ASSERT_TRUE(m.Finish(kStart + 5s));
  std::vector<test::Datagram> got = receiver.drain();
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0].metric, "httpd.response.1xx:");
  EXPECT_EQ(got[10].metric, "httpd.uniqueips.persec:");
  EXPECT_EQ(got[10].seconds, 1620194105);
}

}  // namespace
}  // namespace qv
