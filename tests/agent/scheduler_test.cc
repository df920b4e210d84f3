// The scheduler with stand-in passes and reports, real signals and the real
// access-log task body, on short intervals. Timings are checked as lower
// bounds of real waits, or on a stand-in clock where the scheduler takes one.
#include "agent/scheduler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

// A pass that stands for a hung read: it waits until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls cond every millisecond for up to 20 s.
bool eventually(const std::function<bool()>& cond) {
  auto deadline = steady_clock::now() + 20s;
  while (!cond()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

auto msBetween(SteadyTime a, SteadyTime b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The events up to and including the nth occurrence of e (all when fewer).
std::vector<std::string> upTo(const std::vector<std::string>& events, const std::string& e, int n) {
  std::vector<std::string> out;
  for (const auto& x : events) {
    out.push_back(x);
    if (x == e && --n == 0) break;
  }
  return out;
}

class SchedulerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(blocked(SIGTERM)); }
  void TearDown() override {
    EXPECT_FALSE(blocked(SIGTERM)) << "the stop must give signals their default effect again";
    // A task left behind must be gone before the next test makes the queues.
    gate_.open();
    EXPECT_TRUE(eventually([this] { return events_.count("task ended") == 1; }));
    accessLogTaskLeftBehind = false;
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
      events_.add("task ended");
    };
    p.interval = 100ms;
    p.firstWait = 0ms;
    p.resendAge = 1h;
    p.taskStopBound = 5s;
    return p;
  }

  void signalMain(int sig) { pthread_kill(mainThread_, sig); }

  std::function<void(int)> onPass, onTaskPass;
  std::function<std::string(int)> onSignature;
  std::chrono::nanoseconds taskPeriod = 1h;
  Gate gate_;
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
  p.interval = 10s;  // the word comes well within the interval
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
  p.interval = 10s;
  onPass = [this](int) {
    raise(SIGTERM);
    // The task's word is there when the pass ends, so nothing is waited for
    // before the reports.
    EXPECT_TRUE(eventually([this] { return events_.count("task pass end") == 1; }));
    std::this_thread::sleep_for(200ms);
    events_.add("pass end");
  };
  runScheduler(p);
  EXPECT_EQ(events_.mainTask(), (std::vector<std::string>{"pass", "pass end", "descriptions",
                                                         "instance", "signature"}));
  EXPECT_EQ(log_.lines().back(), "agent exiting");
}

TEST_F(SchedulerTest, TerminationDuringASteadyPassLetsItsDueReportsFinish) {
  SchedulerParts p = parts();
  onSignature = [](int n) { return std::string(n == 1 ? "a" : "a#b"); };
  onPass = [this](int n) {
    if (n != 2) return;
    raise(SIGTERM);
    std::this_thread::sleep_for(50ms);
    events_.add("pass end");
  };
  runScheduler(p);
  EXPECT_EQ(events_.mainTask(),
            (std::vector<std::string>{"pass", "descriptions", "instance", "signature",  // first
                                      "pass", "pass end", "signature", "descriptions", "instance"}));
  EXPECT_EQ(log_.lines().back(), "agent exiting");
}

TEST_F(SchedulerTest, OtherSignalsAreTakenAndIgnoredInEveryPhase) {
  const int kOthers[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGQUIT, SIGPIPE, SIGALRM, SIGCHLD, SIGWINCH};
  SchedulerParts p = parts();
  p.firstWait = 300ms;
  p.interval = 300ms;
  onTaskPass = [&](int n) {
    if (n != 1) return;
    for (int sig : kOthers) signalMain(sig);  // during the first wait
    // Once the first host pass has begun, in the wait for the first-pass
    // word (or queued until it, when the pass is still running).
    EXPECT_TRUE(eventually([&] { return passes_ >= 1; }));
    std::this_thread::sleep_for(20ms);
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
    return kSignatures[std::min(n, 6) - 1];
  };
  runScheduler(p);
  // A tick ready beside the stop may give one more pass: only the passes
  // up to the stop are compared.
  EXPECT_EQ(upTo(events_.mainTask(), "signature", 6),
            (std::vector<std::string>{"pass", "descriptions", "instance", "signature",  // first
                                      "pass", "signature",                              // same
                                      "pass", "signature", "descriptions", "instance",  // changed
                                      "pass", "signature",                              // same
                                      "pass", "signature", "descriptions", "instance",  // longer
                                      "pass", "signature"}));
}

struct AgeCase {
  const char* name;
  std::chrono::milliseconds resendAge;
  std::vector<int> wantSendingPasses;  // the steady passes that re-send
};

// The stand-in clock moves 100 ms with each host pass; the first reports go
// out at 100 ms.
const AgeCase kAgeCases[] = {
    {"strictly_older_than_the_age", 250ms, {4, 7, 10}},
    {"exactly_the_age_is_not_enough", 300ms, {5, 9}},
    {"every_pass_when_the_age_is_shorter", 50ms, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
};

class ResendByAge : public SchedulerTest, public testing::WithParamInterface<AgeCase> {};

TEST_P(ResendByAge, OnTheStandInClockOnly) {
  SchedulerParts p = parts();
  p.resendAge = GetParam().resendAge;
  const SteadyTime kBase = steady_clock::now();
  p.now = [&] { return kBase + 100ms * passes_.load(); };
  onPass = [&](int n) {
    if (n == 10) raise(SIGTERM);
  };
  runScheduler(p);
  std::vector<int> sendingPasses;
  int pass = 0;
  for (const auto& e : events_.mainTask()) {
    if (e == "pass") pass++;
    if (e == "descriptions" && pass > 1 && pass <= 10) sendingPasses.push_back(pass);
  }
  EXPECT_EQ(sendingPasses, GetParam().wantSendingPasses);
}

INSTANTIATE_TEST_SUITE_P(All, ResendByAge, testing::ValuesIn(kAgeCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SchedulerTest, ASlowPassIsFollowedAtOnceOnceAndTheRhythmHolds) {
  SchedulerParts p = parts();
  p.interval = 2s;
  p.firstWait = 0ms;
  onPass = [&](int n) {
    // The ticker starts at T, the first signature; pass 2 comes at T+2000
    // and ends at T+6200, just after the tick at T+6000: the one at T+4000
    // waits, the one at T+6000 is dropped, and the next is 1800 ms away, so
    // a ticker that waited for it could not pass for one that starts at once.
    if (n == 2) {
      std::this_thread::sleep_until(events_.timesOf("signature").at(0) + 6200ms);
      events_.add("pass end");
    }
    if (n == 4) raise(SIGTERM);
  };
  runScheduler(p);
  auto starts = events_.timesOf("pass");
  ASSERT_EQ(starts.size(), 4u);
  SteadyTime t = events_.timesOf("signature").at(0);
  SteadyTime slowEnd = events_.timesOf("pass end").at(0);
  EXPECT_LT(msBetween(slowEnd, starts[2]), 1000)
      << "the tick that waited must start a pass at once, not wait for T+8000";
  EXPECT_GE(msBetween(t, starts[3]), 8000) << "missed ticks must not pile up";
}

TEST_F(SchedulerTest, SignalsHaveTheirDefaultEffectOnceTheStopBegins) {
  SchedulerParts p = parts();
  p.interval = 10s;
  taskPeriod = 2s;  // far longer than the pass: no tick waits when it ends
  std::atomic<unsigned long long> maskDuringStop{0};
  std::atomic<bool> exitedBeforePassEnd{false};
  onTaskPass = [&](int n) {
    if (n != 2) return;
    signalMain(SIGTERM);  // the main task now waits for this pass to end
    // Looked at until the stop has begun, well within its bound of 5 s for
    // this pass; a slow machine may take a while to wake the main task.
    const unsigned long long stopSignals = 1ull << (SIGTERM - 1) | 1ull << (SIGINT - 1);
    auto deadline = steady_clock::now() + 4s;
    while ((threadSigBlk(mainTid_) & stopSignals) != 0 && steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    maskDuringStop = threadSigBlk(mainTid_);
    exitedBeforePassEnd = log_.contains("agent exiting");
  };
  runScheduler(p);
  EXPECT_EQ(maskDuringStop & (1ull << (SIGTERM - 1)), 0u) << "SIGTERM still blocked in the stop";
  EXPECT_EQ(maskDuringStop & (1ull << (SIGINT - 1)), 0u);
  EXPECT_FALSE(exitedBeforePassEnd) << "the stop must wait for the task's pass";
  EXPECT_EQ(taskPasses_, 2);
  EXPECT_FALSE(log_.contains("did not finish")) << "a pass within the bound is waited for";
  EXPECT_FALSE(accessLogTaskLeftBehind);
  EXPECT_EQ(log_.lines().back(), "agent exiting");
}

TEST_F(SchedulerTest, WithoutTheWordWithinAnIntervalTheReportsGoOutAndTheWordIsTakenLater) {
  SchedulerParts p = parts();
  p.interval = 200ms;
  taskPeriod = 300ms;
  std::atomic<bool> webSent{false};
  SteadyTime webAt{};
  onTaskPass = [&](int n) {
    if (n == 1) {
      gate_.wait();  // a first pass held up by a hung read
      webAt = steady_clock::now();
      webSent = true;
    }
    if (n == 2) signalMain(SIGTERM);
  };
  onSignature = [&](int) { return std::string(webSent ? "sig#web" : "sig"); };
  onPass = [&](int n) {
    if (n == 3) gate_.open();
    if (n == 60) raise(SIGTERM);  // the word was never taken
  };
  runScheduler(p);
  ASSERT_EQ(taskPasses_, 2) << "the late word must be taken, so the task's ticker starts";
  auto passes = events_.timesOf("pass");
  auto sendings = events_.timesOf("descriptions");
  ASSERT_GE(sendings.size(), 2u);
  EXPECT_GE(msBetween(passes.at(0), sendings[0]), 200) << "the word is waited for one interval";
  EXPECT_LT(events_.indexOf("descriptions"), events_.indexOf("task pass end"))
      << "the first reports go out without the access logs";
  EXPECT_GE(passes.size(), 3u) << "steady passes while the task's first pass is held";
  // The task's rhythm starts when the word is taken, after its first pass.
  auto taskEnds = events_.timesOf("task pass end");
  auto taskStarts = events_.timesOf("task pass");
  EXPECT_GE(msBetween(taskEnds.at(0), taskStarts.at(1)), 300);
  // The changed signature brings the access logs into the reports.
  EXPECT_GT(sendings[1], webAt);
  EXPECT_FALSE(log_.contains("did not finish"));
  EXPECT_EQ(log_.lines().back(), "agent exiting");
}

struct StuckCase {
  const char* name;
  int stuckTaskPass;  // the task's pass that never ends by itself
  int sig;
};

const StuckCase kStuckCases[] = {
    {"first_pass_term_while_waiting_for_the_word", 1, SIGTERM},
    {"first_pass_int_while_waiting_for_the_word", 1, SIGINT},
    {"steady_pass_term", 2, SIGTERM},
};

class StopWithAStuckTask : public SchedulerTest, public testing::WithParamInterface<StuckCase> {};

TEST_P(StopWithAStuckTask, LeavesItBehindAfterTheBound) {
  const StuckCase& c = GetParam();
  SchedulerParts p = parts();
  p.interval = 60s;  // neither the word wait nor a tick ends the test
  p.taskStopBound = 300ms;
  taskPeriod = 100ms;
  std::atomic<bool> signalled{false};
  SteadyTime signalledAt;
  onTaskPass = [&](int n) {
    if (n != c.stuckTaskPass) return;
    if (n == 1) {
      EXPECT_TRUE(eventually([&] { return passes_ >= 1; }));
    }
    signalledAt = steady_clock::now();
    signalMain(c.sig);
    signalled = true;
    gate_.wait();
  };
  runScheduler(p);
  ASSERT_TRUE(signalled);  // read first: it orders signalledAt before us
  auto took = steady_clock::now() - signalledAt;
  EXPECT_GE(took, 300ms) << "the task gets its bound";
  EXPECT_LT(took, 20s) << "the signal was taken in the wait";
  EXPECT_TRUE(accessLogTaskLeftBehind);
  auto lines = log_.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "access-log task did not finish its pass within 0.3s");
  EXPECT_EQ(lines.back(), "agent exiting");
  std::vector<std::string> wantMain = {"pass"};
  if (c.stuckTaskPass > 1) wantMain = {"pass", "descriptions", "instance", "signature"};
  EXPECT_EQ(events_.mainTask(), wantMain);
  EXPECT_EQ(events_.count("task ended"), 0) << "the task is still in its pass";

  // When the stuck read returns, the task ends without another pass and
  // without touching the closed queues.
  gate_.open();
  ASSERT_TRUE(eventually([this] { return events_.count("task ended") == 1; }));
  EXPECT_EQ(taskPasses_, c.stuckTaskPass);
}

INSTANTIATE_TEST_SUITE_P(All, StopWithAStuckTask, testing::ValuesIn(kStuckCases),
                         [](const auto& i) { return std::string(i.param.name); });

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
