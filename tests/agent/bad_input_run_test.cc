// The agent binary against files that used to hold it: a FIFO and a device
// node matched by an access-log pattern. A real UDP receiver on 127.0.0.1,
// reportinterval=20, real signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <sstream>

#include "support/agent_process.h"
#include "support/agent_run.h"
#include "support/test_support.h"

namespace qv {
namespace {

constexpr int kFirstPassMs = 25000;  // the first wait is at most 19 s
// One report interval (20 s) after the first pass, with room for a slow machine.
constexpr int kNextPassMs = 60000;

// Two counted lines in each of the last two whole minutes and the current
// one, so whichever minute the first pass covers holds two.
std::string accessLogText() {
  time_t minute = time(nullptr) / 60 * 60;
  std::string text;
  for (time_t m = minute - 120; m <= minute; m += 60)
    text += test::combinedLine("10.0.0.1", m + 10, 200, 100, "bad-input") +
            test::combinedLine("10.0.0.2", m + 20, 200, 100, "bad-input");
  return text;
}

struct Agent : test::AgentRun {
  // patterns: the comma-separated list of the log "web".
  void start(const std::string& name, const std::string& patterns) {
    layout.writeConfig(test::runConfig(receiver.port(), 0, name, "access_logs:web = " + patterns + "\n"));
    ASSERT_EQ(process.start(layout.sbin()), test::AgentProcess::Start::ok);
    ASSERT_TRUE(process.waitSubscribed(20000)) << process.output() << layout.log();
  }
  void stopInOrder() {
    ASSERT_TRUE(process.signal(SIGTERM));
    EXPECT_EQ(process.waitExit(15000), 0) << "a termination signal must stop the agent\n"
                                          << layout.log();
    std::istringstream in(layout.log());
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(test::logMessage(last), "agent exiting");
  }
};

// The pass still counts the log's regular file: two lines, 200 each.
void expectWebFigures(const Agent& a) {
  int seen = 0;
  for (const auto& d : a.got) {
    if (d.metric == "httpd.requests.permin:web") {
      EXPECT_EQ(d.value, 2);
      seen++;
    }
    if (d.metric == "httpd.response.2xx:web") {
      EXPECT_EQ(d.value, 2);
    }
  }
  EXPECT_EQ(seen, 1) << "one access-log pass so far";
}

// Without the check a FIFO blocks the access-log task in its open, and the
// main task, waiting for that task's first pass, sends no further host pass
// and takes no signal.
TEST(BadInputRun, FifoMatchedByAPatternIsPassedOver) {
  Agent a;
  std::string logs = a.layout.dir().mkdir("logs");
  a.layout.dir().write("logs/access.log", accessLogText());
  std::string fifo = logs + "/pipe.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  a.start("bad-fifo", logs + "/*.log");
  ASSERT_TRUE(a.collectUntil("httpd.", 11, kFirstPassMs)) << a.layout.log();
  expectWebFigures(a);

  // With a first wait of 0 s the first host pass ran beside the access-log
  // pass; then these are the second and third.
  ASSERT_GE(a.collectHostPass(kFirstPassMs), 0) << "no first host pass\n" << a.layout.log();
  ASSERT_GE(a.collectHostPass(kNextPassMs), 0) << "no further host pass\n" << a.layout.log();
  a.stopInOrder();

  std::string log = a.layout.log();
  EXPECT_EQ(test::linesWith(log, "open " + fifo + ": not a regular file").size(), 1u) << log;
  EXPECT_TRUE(test::linesWith(log, "access.log").empty()) << "the regular file reads as usual\n" << log;
}

// A device node is never opened (opening some has effects of its own); the
// log's other files still count.
TEST(BadInputRun, DeviceMatchedByAPatternIsNotOpened) {
  Agent a;
  std::string access = a.layout.dir().write("logs/access.log", accessLogText());
  a.start("bad-device", "/dev/nul[l], " + access);
  ASSERT_TRUE(a.collectUntil("httpd.", 11, kFirstPassMs)) << a.layout.log();
  expectWebFigures(a);
  // The pass that sent the figures has logged its file errors.
  ASSERT_TRUE(test::waitForText(a.layout.logPath(), "not a regular file", 5000)) << a.layout.log();
  a.stopInOrder();
  std::string log = a.layout.log();
  EXPECT_EQ(test::linesWith(log, "open /dev/null: not a regular file").size(), 1u) << log;
}

}  // namespace
}  // namespace qv
