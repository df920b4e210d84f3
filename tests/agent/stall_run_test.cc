// The agent binary with an access-log pass that does not end by itself: a
// sparse file of many terabytes without a line feed, which the reverse
// reader reads through whole, stands for a hung network file system or very
// large logs; truncating it ends the read. Real UDP receivers and stand-in
// data ports on 127.0.0.1, reportinterval=20, real signals.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <sstream>

#include "support/agent_process.h"
#include "support/agent_run.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr int kFirstPassMs = 40000;  // the first wait is at most 19 s
// Two report intervals (the wait for the word, then the first tick) after
// the first pass, with room for a slow machine.
constexpr int kSecondPassMs = 80000;
const std::string kLeftBehind = "access-log task did not finish its pass within 5s";

// A file of holes only, read through for far longer than a test runs. On
// tmpfs (/dev/shm) reading holes costs no memory; on a disk file system the
// zeros read fill the page cache, so that is only the fallback.
class HugeFile {
 public:
  explicit HugeFile(const test::TempDir& fallback) {
    struct statfs st;
    char tmpl[] = "/dev/shm/qvstall.XXXXXX";
    int fd = -1;
    if (statfs("/dev/shm", &st) == 0 && st.f_type == TMPFS_MAGIC) fd = mkstemp(tmpl);
    if (fd >= 0) {
      close(fd);
      path_ = tmpl;
      owned_ = true;
      if (truncate(path_.c_str(), int64_t(1) << 50) == 0) return;  // 1 PB
    }
    std::string disk = fallback.write("logs/huge.log", "");
    if (truncate(disk.c_str(), int64_t(8) << 40) == 0) path_ = disk;  // 8 TB
  }
  ~HugeFile() {
    if (owned_) unlink(path_.c_str());
  }
  HugeFile(const HugeFile&) = delete;
  HugeFile& operator=(const HugeFile&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The hung file system comes back: the read under way fails, the next
  // ones find an empty file.
  bool end() const { return truncate(path_.c_str(), 0) == 0; }

 private:
  std::string path_;
  bool owned_ = false;
};

// Three counted lines in every minute from two minutes ago to five minutes
// ahead, so every pass of the test's run finds three in its minute.
std::string accessLogText() {
  time_t minute = time(nullptr) / 60 * 60;
  std::string text;
  for (time_t m = minute - 120; m <= minute + 300; m += 60)
    text += test::combinedLine("10.0.0.1", m + 10, 200, 100, "stall") +
            test::combinedLine("10.0.0.2", m + 20, 404, 100, "stall") +
            test::combinedLine("10.0.0.1", m + 30, 200, 100, "stall");
  return text;
}

struct Agent : test::AgentRun {
  test::HttpServer data;  // the server's data port: the reports

  void start(const std::string& name, const std::string& logs) {
    ASSERT_TRUE(data.ok()) << data.error();
    layout.writeConfig(test::runConfig(receiver.port(), data.port(), name, logs));
    ASSERT_EQ(process.start(layout.sbin()), test::AgentProcess::Start::ok);
    ASSERT_TRUE(process.waitSubscribed(20000)) << process.output() << layout.log();
  }
  std::vector<std::string> logMessages() const {
    std::istringstream in(layout.log());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(test::logMessage(line));
    return out;
  }
  // The graphs reports received so far.
  std::vector<std::string> graphsBodies() const {
    std::vector<std::string> out;
    for (const auto& r : data.requests())
      if (r.target == "/api/v1/agent/graphs") out.push_back(r.body);
    return out;
  }
};

// A stop with the task stuck in its pass: the task gets 5 s, then the agent
// says so and ends in order. Timed on the log's stamps, so the test may look
// at the agent later.
struct StopTimes {
  int64_t signalledMicros = 0;
  void signal(Agent& a) {
    signalledMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    ASSERT_TRUE(a.process.signal(SIGTERM));
  }
  void expectLeftBehind(Agent& a) const {
    ASSERT_EQ(a.process.waitExit(30000), 0) << a.process.output() << a.layout.log();
    std::vector<std::string> msgs = a.logMessages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2], kLeftBehind);
    EXPECT_EQ(msgs.back(), "agent exiting");
    auto lines = test::linesWith(a.layout.log(), kLeftBehind);
    ASSERT_EQ(lines.size(), 1u);
    double took = double(test::logLineMicros(lines[0]) - signalledMicros) / 1e6;
    EXPECT_GE(took, 4.9) << "the task is given 5 s";
    EXPECT_LT(took, 20.0);
  }
};

bool mentions(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Without the bounds the main task waits for the task's first pass for
// ever, and takes no signal meanwhile.
TEST(StalledAccessLog, AStopLeavesTheTaskBehindAfter5s) {
  QV_REQUIRE_PRIVATE_NETWORK();  // the reports ask the cloud metadata services
  Agent inFirstWait, inWordWait;
  HugeFile huge(inFirstWait.layout.dir());
  if (!huge.ok()) GTEST_SKIP() << "no sparse file of many terabytes here";
  ASSERT_NO_FATAL_FAILURE(inFirstWait.start("stall-first", "access_logs:big = " + huge.path() + "\n"));
  ASSERT_NO_FATAL_FAILURE(inWordWait.start("stall-word", "access_logs:big = " + huge.path() + "\n"));
  // A stop in the random first wait (or, after a first wait of 0 s, a little
  // later): the task is in its first pass all the same.
  StopTimes firstWaitStop;
  firstWaitStop.signal(inFirstWait);

  // A stop while the scheduler waits for the first-pass word.
  ASSERT_GE(inWordWait.collectHostPass(kFirstPassMs), 0) << inWordWait.layout.log();
  StopTimes wordWaitStop;
  wordWaitStop.signal(inWordWait);

  firstWaitStop.expectLeftBehind(inFirstWait);
  wordWaitStop.expectLeftBehind(inWordWait);
  EXPECT_TRUE(inWordWait.data.requests().empty()) << "stopped before the first reports";
  for (Agent* a : {&inFirstWait, &inWordWait}) {
    a->collectUntil("httpd.", 1, 300);
    EXPECT_EQ(a->countOf("httpd."), 0u);
  }
}

// A first pass that ends late: the host passes and the first reports go
// on without it, its figures go out when it ends, the word is taken in a
// steady wait and the task's 50-second rhythm starts there, and the
// changed signature brings the log into the reports. The stop that follows
// is an ordinary one.
TEST(LongAccessLogPass, TheLateWordIsTakenAndTheLogJoinsTheReports) {
  QV_REQUIRE_PRIVATE_NETWORK();
  Agent a;
  HugeFile huge(a.layout.dir());
  if (!huge.ok()) GTEST_SKIP() << "no sparse file of many terabytes here";
  std::string web = a.layout.dir().write("logs/access.log", accessLogText());
  // "a-big" is read before "web" in the pass.
  ASSERT_NO_FATAL_FAILURE(
      a.start("long-pass", "access_logs:a-big = " + huge.path() + "\naccess_logs:web = " + web + "\n"));

  int64_t first = a.collectHostPass(kFirstPassMs);
  ASSERT_GE(first, 0) << a.layout.log();
  // One interval without the word: the first reports go out without the
  // access logs, and the steady passes follow.
  int64_t second = a.collectHostPass(kSecondPassMs);
  ASSERT_GE(second, 0) << "no host pass after the first\n" << a.layout.log();
  EXPECT_GE(second - first, 39) << "one interval for the word, one to the first tick";
  std::vector<std::string> graphs = a.graphsBodies();
  ASSERT_EQ(graphs.size(), 1u) << a.layout.log();
  EXPECT_FALSE(mentions(graphs[0], "httpd.")) << graphs[0];
  EXPECT_EQ(a.countOf("httpd."), 0u);

  // The hung read ends; the pass goes on to the next log. Its figures can
  // only go out after this moment.
  auto readEnded = steady_clock::now();
  ASSERT_TRUE(huge.end());
  ASSERT_TRUE(a.collectUntil("httpd.", 11, 30000)) << a.layout.log();
  for (const auto& d : a.got) {
    if (d.metric == "httpd.requests.permin:web") {
      EXPECT_EQ(d.value, 3);
    }
  }

  // The next steady pass sees the log in the signature and sends again.
  auto deadline = steady_clock::now() + 60s;
  while (a.graphsBodies().size() < 2 && steady_clock::now() < deadline) {
    if (auto d = a.receiver.receive(50)) a.got.push_back(std::move(*d));
  }
  graphs = a.graphsBodies();
  ASSERT_EQ(graphs.size(), 2u) << a.layout.log();
  EXPECT_TRUE(mentions(graphs[1], "\"httpd.requests.persec:web\"")) << graphs[1];

  // The hand-over completed, so the task's ticker runs from there.
  ASSERT_TRUE(a.collectUntil("httpd.", 22, 90000)) << "no second access-log pass\n" << a.layout.log();
  auto gap = steady_clock::now() - readEnded;
  EXPECT_GE(gap, 50s) << "the task's rhythm starts with the hand-over";
  EXPECT_LT(gap, 90s);

  auto signalled = steady_clock::now();
  ASSERT_TRUE(a.process.signal(SIGTERM));
  ASSERT_EQ(a.process.waitExit(30000), 0) << a.layout.log();
  EXPECT_LT(steady_clock::now() - signalled, 4500ms) << "the task was waiting: no bound is needed";
  std::vector<std::string> msgs = a.logMessages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "agent exiting");
  EXPECT_TRUE(test::linesWith(a.layout.log(), kLeftBehind).empty()) << a.layout.log();
}

}  // namespace
}  // namespace qv
