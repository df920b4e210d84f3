// The scheduler with stand-in passes and reports, real signals and the real
// access-log task body, on short intervals.
#include "agent/scheduler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "accesslog/reporter.h"
#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

class Events {
 public:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
    times_.push_back(steady_clock::now());
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // The events that are not the access-log task's.
  std::vector<std::string> mainTask() const {
    std::vector<std::string> out;
    for (const auto& e : all())
      if (e.rfind("task", 0) != 0) out.push_back(e);
    return out;
  }
  std::vector<SteadyTime> timesOf(const std::string& e) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<SteadyTime> out;
    for (size_t k = 0; k < events_.size(); k++)
      if (events_[k] == e) out.push_back(times_[k]);
    return out;
  }
  int count(const std::string& e) const {
    auto v = all();
    return int(std::count(v.begin(), v.end(), e));
  }
  size_t indexOf(const std::string& e) const {
    auto v = all();
    return size_t(std::find(v.begin(), v.end(), e) - v.begin());
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<SteadyTime> times_;
};

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// The blocked-signal mask of a thread of this process, as the kernel shows it.
unsigned long long threadSigBlk(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SigBlk:", 0) == 0) return strtoull(line.c_str() + 7, nullptr, 16);
  return ~0ull;
}

class SchedulerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(blocked(SIGTERM)); }
  void TearDown() override {
    EXPECT_FALSE(blocked(SIGTERM)) << "the stop must give signals their default effect again";
  }

  // Stand-ins that record what runs; the task is the real task body with a
  // stand-in pass. Each hook gets the number of its call, from 1.
  SchedulerParts parts() {
    SchedulerParts p = defaultSchedulerParts();
    p.hostPass = [this] {
      int n = ++passes_;
      events_.add("pass");
      if (onPass) onPass(n);
    };
    p.sendDescriptions = [this] { events_.add("descriptions"); };
    p.sendInstance = [this] { events_.add("instance"); };
    p.signature = [this] {
      int n = ++signatures_;
      events_.add("signature");
      return onSignature ? onSignature(n) : std::string("sig");
    };
    p.accessLogTask = [this] {
      accessLogReporterWith(
          [this] {
            int n = ++taskPasses_;
            events_.add("task pass");
            if (onTaskPass) onTaskPass(n);
            events_.add("task pass end");
          },
          taskPeriod);
    };
    p.interval = 100ms;
    p.firstWait = 0ms;
    p.resendAge = 1h;
    return p;
  }

  void signalMain(int sig) { pthread_kill(mainThread_, sig); }

  std::function<void(int)> onPass, onTaskPass;
  std::function<std::string(int)> onSignature;
  std::chrono::nanoseconds taskPeriod = 1h;
  Events events_;
  test::LogCapture log_;
  pthread_t mainThread_ = pthread_self();
  pid_t mainTid_ = gettid();
  std::atomic<int> passes_{0}, signatures_{0}, taskPasses_{0};
};

class StopInFirstWait : public SchedulerTest, public testing::WithParamInterface<int> {};

TEST_P(StopInFirstWait, EndsInOrderWithoutPassOrReport) {
  SchedulerParts p = parts();
  p.firstWait = 30s;
  onTaskPass = [this](int) { signalMain(GetParam()); };
  auto start = steady_clock::now();
  runScheduler(p);
  EXPECT_LT(steady_clock::now() - start, 10s);
  EXPECT_EQ(events_.mainTask(), std::vector<std::string>{});
  EXPECT_EQ(taskPasses_, 1);
  auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "agent exiting");
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopInFirstWait, testing::Values(SIGTERM, SIGINT),
                         [](const auto& i) { return std::string(i.param == SIGTERM ? "term" : "int"); });

TEST_F(SchedulerTest, FirstPassWaitsForTheTaskThenReportsThenSignature) {
  SchedulerParts p = parts();
  onTaskPass = [](int) { std::this_thread::sleep_for(150ms); };
  onSignature = [this](int) {
    signalMain(SIGTERM);
    return std::string("sig");
  };
  runScheduler(p);
  EXPECT_LT(events_.indexOf("pass"), events_.indexOf("descriptions"));
  EXPECT_LT(events_.indexOf("task pass end"), events_.indexOf("descriptions"))
      << "the first reports wait for the task's first pass";
  EXPECT_EQ(events_.mainTask(),
            (std::vector<std::string>{"pass", "descriptions", "instance", "signature"}));
  EXPECT_EQ(log_.lines().back(), "agent exiting");
}

TEST_F(SchedulerTest, TerminationDuringAPassLetsThePassAndReportsFinish) {
  SchedulerParts p = parts();
  onPass = [this](int) {
    raise(SIGTERM);
    std::this_thread::sleep_for(50ms);
    events_.add("pass end");
  };
  runScheduler(p);
  EXPECT_EQ(events_.mainTask(), (std::vector<std::string>{"pass", "pass end", "descriptions",
                                                         "instance", "signature"}));
  EXPECT_EQ(log_.lines().back(), "agent exiting");
}

TEST_F(SchedulerTest, OtherSignalsAreTakenAndIgnoredInEveryPhase) {
  const int kOthers[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGQUIT, SIGPIPE, SIGALRM, SIGCHLD, SIGWINCH};
  SchedulerParts p = parts();
  p.firstWait = 300ms;
  onTaskPass = [&](int n) {  // during the first wait
    if (n == 1)
      for (int sig : kOthers) signalMain(sig);
  };
  onPass = [&](int n) {
    if (n < 3) {
      for (int sig : kOthers) raise(sig);  // waits for the next wait
    } else {
      raise(SIGTERM);
    }
  };
  onSignature = [&](int n) {  // between the first pass and its reports
    if (n == 1)
      for (int sig : kOthers) raise(sig);
    return std::string("sig");
  };
  runScheduler(p);
  EXPECT_EQ(passes_, 3);
  EXPECT_EQ(events_.count("descriptions"), 1);
  EXPECT_EQ(log_.lines().back(), "agent exiting");
}

TEST_F(SchedulerTest, SteadyPassesResendOnAChangedSignatureOnly) {
  SchedulerParts p = parts();
  const std::string kSignatures[] = {"a", "a", "a#b", "a#b", "a#bc", "a#bc"};
  onSignature = [&](int n) {
    if (n == 6) raise(SIGTERM);
    return kSignatures[n - 1];
  };
  runScheduler(p);
  EXPECT_EQ(events_.mainTask(),
            (std::vector<std::string>{"pass", "descriptions", "instance", "signature",  // first
                                      "pass", "signature",                              // same
                                      "pass", "signature", "descriptions", "instance",  // changed
                                      "pass", "signature",                              // same
                                      "pass", "signature", "descriptions", "instance",  // longer
                                      "pass", "signature"}));
}

TEST_F(SchedulerTest, SteadyPassesResendByAgeNotOnEveryPass) {
  SchedulerParts p = parts();
  p.resendAge = 250ms;  // with passes 100 ms apart: every third pass
  onPass = [&](int n) {
    if (n == 10) raise(SIGTERM);
  };
  runScheduler(p);
  std::vector<int> sendingPasses;  // the steady passes that re-sent
  int pass = 0;
  for (const auto& e : events_.mainTask()) {
    if (e == "pass") pass++;
    if (e == "descriptions" && pass > 1) sendingPasses.push_back(pass);
  }
  EXPECT_GE(sendingPasses.size(), 2u);
  EXPECT_LE(sendingPasses.size(), 4u);
  for (size_t k = 1; k < sendingPasses.size(); k++)
    EXPECT_GE(sendingPasses[k] - sendingPasses[k - 1], 2) << "re-sent on two passes in a row";
}

TEST_F(SchedulerTest, ASlowPassIsFollowedAtOnceOnceAndTheRhythmHolds) {
  SchedulerParts p = parts();
  p.interval = 300ms;
  onPass = [&](int n) {
    if (n == 2) std::this_thread::sleep_for(1000ms);  // misses three ticks
    if (n == 5) raise(SIGTERM);
  };
  runScheduler(p);
  auto starts = events_.timesOf("pass");
  ASSERT_EQ(starts.size(), 5u);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // Ticks at T+300 (pass 2, ends T+1300) and T+600 (waits: pass 3 at once);
  // T+900 and T+1200 are dropped; T+1500 gives pass 4, T+1800 pass 5.
  EXPECT_LT(ms(starts[2] - starts[1]), 1150);
  EXPECT_GE(ms(starts[3] - starts[2]), 100) << "missed ticks must not pile up";
  EXPECT_GE(ms(starts[4] - starts[3]), 200);
}

TEST_F(SchedulerTest, SignalsHaveTheirDefaultEffectOnceTheStopBegins) {
  SchedulerParts p = parts();
  p.interval = 10s;
  taskPeriod = 400ms;  // longer than the pass: no tick waits when it ends
  std::atomic<unsigned long long> maskDuringStop{0};
  std::atomic<bool> exitedBeforePassEnd{false};
  onTaskPass = [&](int n) {
    if (n != 2) return;
    signalMain(SIGTERM);  // the main task now waits for this pass to end
    std::this_thread::sleep_for(300ms);
    maskDuringStop = threadSigBlk(mainTid_);
    exitedBeforePassEnd = log_.contains("agent exiting");
  };
  runScheduler(p);
  EXPECT_EQ(maskDuringStop & (1ull << (SIGTERM - 1)), 0u) << "SIGTERM still blocked in the stop";
  EXPECT_EQ(maskDuringStop & (1ull << (SIGINT - 1)), 0u);
  EXPECT_FALSE(exitedBeforePassEnd) << "the stop must wait for the task's pass";
  EXPECT_EQ(taskPasses_, 2);
  EXPECT_EQ(log_.lines().back(), "agent exiting");
}

TEST_F(SchedulerTest, FaultSignalsAreNeverBlocked) {
  SchedulerParts p = parts();
  std::atomic<bool> checked{false};
  onPass = [&](int) {
    EXPECT_TRUE(blocked(SIGTERM));
    EXPECT_TRUE(blocked(SIGHUP));
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) EXPECT_FALSE(blocked(sig)) << sig;
    checked = true;
    raise(SIGTERM);
  };
  onTaskPass = [&](int) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) EXPECT_TRUE(blocked(sig)) << sig;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) EXPECT_FALSE(blocked(sig)) << sig;
  };
  runScheduler(p);
  EXPECT_TRUE(checked);
}

TEST(RandomFirstWait, EveryWholeSecondBelowTheInterval) {
  for (int interval : {20, 50}) {
    std::set<int64_t> seen;
    for (int k = 0; k < 5000; k++) {
      int64_t d = randomFirstWait(std::chrono::seconds(interval)).count();
      ASSERT_GE(d, 0);
      ASSERT_LT(d, interval);
      seen.insert(d);
    }
    EXPECT_EQ(seen.size(), size_t(interval));
  }
}

struct DueCase {
  const char* name;
  const char* signature;
  const char* last;
  std::chrono::nanoseconds age;
  bool want;
};

const DueCase kDueCases[] = {
    {"same_and_young", "a#b", "a#b", 599s, false},
    {"same_exactly_600s", "a#b", "a#b", 600s, false},
    {"same_just_over_600s", "a#b", "a#b", 600s + 1ns, true},
    {"changed_member", "a#c", "a#b", 1s, true},
    {"longer", "a#bc", "a#b", 1s, true},
    {"shorter", "a#", "a#b", 1s, true},
    {"both_empty", "", "", 10s, false},
    {"case_counts", "A#b", "a#b", 1s, true},
};

class ReportsDue : public testing::TestWithParam<DueCase> {};

TEST_P(ReportsDue, ChangedSignatureOrStrictlyOlderThanTheAge) {
  const DueCase& c = GetParam();
  SteadyTime last{};
  EXPECT_EQ(reportsDue(c.signature, c.last, last + c.age, last, 600s), c.want);
}

INSTANTIATE_TEST_SUITE_P(All, ReportsDue, testing::ValuesIn(kDueCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv
