#include "agent/scheduler.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "accesslog/reporter.h"
#include "host/host_pass.h"
#include "base/log.h"
#include "runtime/settings.h"
#include "runtime/startup.h"

namespace qv {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::seconds kResendAge{600};

// The access-log task, once started; the stop asks it to end and joins it,
// unless it had to leave it behind in a pass.
bool taskRunning = false;
pthread_t taskThread;

void* runTask(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// Starts body as the second task. It inherits the caller's signal mask, so
// the signals stay blocked there too.
bool startTask(const std::function<void()>& body) {
  auto* copy = new std::function<void()>(body);
  int rc = pthread_create(&taskThread, nullptr, runTask, copy);
  if (rc != 0) {
    delete copy;
    logf("cannot start the access-log task: %s", strerror(rc));
    return false;
  }
  pthread_setname_np(taskThread, "accesslog");
  return true;
}

// What ended a wait of the scheduler.
enum class Wake { stop, deadline, word };

// The access-log task's first-pass word, until the scheduler has taken it.
class FirstPassWord {
 public:
  explicit FirstPassWord(bool pending) : pending_(pending) {}
  bool pending() const { return pending_; }
  Chan* queue() { return pending_ ? &firstPassDone : nullptr; }
  void taken() {
    pending_ = false;
    firstPassDone.close();
  }

 private:
  bool pending_;
};

// Waits until deadline, a termination or interrupt signal, or a word on
// queue (when given). Every other signal is taken and ignored.
Wake waitFor(SignalQueue& signals, SteadyTime deadline, Chan* queue) {
  for (;;) {
    int sig = signals.wait(deadline, queue);
    if (sig == SignalQueue::kReceived) return Wake::word;
    if (sig == 0) return Wake::deadline;
    if (sig == SIGTERM || sig == SIGINT) return Wake::stop;
  }
}

struct ReportState {
  SteadyTime lastFullReport;
  std::string lastSignature;
};

// The reference time of the age rule is taken between the descriptions and
// the instance report, whether they went out or not.
void sendReports(const SchedulerParts& parts, ReportState& state) {
  parts.sendDescriptions();
  state.lastFullReport = parts.now();
  parts.sendInstance();
}

void steadyPass(const SchedulerParts& parts, ReportState& state) {
  parts.hostPass();
  std::string signature = parts.signature();
  if (reportsDue(signature, state.lastSignature, parts.now(), state.lastFullReport,
                 parts.resendAge)) {
    sendReports(parts, state);
  }
  state.lastSignature = std::move(signature);
}

// From the random first wait to the stop signal; returns when the agent is
// to stop.
void runPasses(SignalQueue& signals, const SchedulerParts& parts) {
  if (waitFor(signals, steady_clock::now() + parts.firstWait, nullptr) == Wake::stop) return;
  parts.hostPass();
  // A first pass held up by a hung file system or huge logs must not hold
  // the host passes: after one interval the reports go out without the
  // access logs, and the word is taken whenever it comes.
  FirstPassWord word(taskRunning);
  SteadyTime giveUp = steady_clock::now() + parts.interval;
  while (word.pending()) {
    Wake w = waitFor(signals, giveUp, word.queue());
    if (w == Wake::stop) return;
    if (w == Wake::word) word.taken();
    if (w == Wake::deadline) break;
  }
  ReportState state;
  sendReports(parts, state);
  // Taken after the first reports, so a set that grew meanwhile waits for
  // the next change or the age rule.
  state.lastSignature = parts.signature();
  Ticker ticker(parts.interval, steady_clock::now());
  for (;;) {
    Wake w = waitFor(signals, ticker.next(), word.queue());
    if (w == Wake::stop) return;
    if (w == Wake::word) {
      word.taken();
      continue;
    }
    ticker.take(steady_clock::now());
    steadyPass(parts, state);
  }
}

}  // namespace

std::chrono::seconds randomFirstWait(std::chrono::seconds interval) {
  int64_t n = interval.count();
  return std::chrono::seconds(n > 1 ? randomBelow(n) : 0);
}

bool reportsDue(const std::string& signature, const std::string& lastSignature, SteadyTime now,
                SteadyTime lastFullReport, std::chrono::nanoseconds resendAge) {
  return signature != lastSignature || now - lastFullReport > resendAge;
}

SchedulerParts defaultSchedulerParts() {
  SchedulerParts parts;
  parts.hostPass = report_all;
  parts.sendDescriptions = ReportStep::sendDescriptions;
  parts.sendInstance = ReportStep::sendInstance;
  parts.signature = ReportStep::signature;
  parts.accessLogTask = accessLogReporter;
  parts.interval = reportInterval;
  parts.firstWait = randomFirstWait(reportInterval);
  parts.resendAge = kResendAge;
  parts.taskStopBound = kTaskStopBound;
  parts.now = [] { return steady_clock::now(); };
  return parts;
}

void shutdownAgent(SignalQueue& signals, std::chrono::nanoseconds taskBound) {
  signals.close();
  if (taskRunning) {
    // The task takes the request between passes; a pass stuck in a read
    // must not hold the stop for ever.
    Outcome o = sendOrDeadline(stopReporter, 1, steady_clock::now() + taskBound);
    if (o == Outcome::sent) {
      reporterStopped.recv();
    } else {
      // Set before the queues close, so a task that ends its pass now finds
      // it, and one already waiting on a queue wakes to the close.
      accessLogTaskLeftBehind = true;
      logf("access-log task did not finish its pass within %gs",
           std::chrono::duration<double>(taskBound).count());
    }
  }
  firstPassDone.close();  // the word may never have come
  stopReporter.close();
  reporterStopped.close();
  logLine("agent exiting");
}

void runScheduler(const SchedulerParts& parts) {
  SignalQueue signals;
  signals.open();
  firstPassDone.make(0);
  stopReporter.make(0);
  reporterStopped.make(1);
  accessLogTaskLeftBehind = false;
  taskRunning = startTask(parts.accessLogTask);
  runPasses(signals, parts);
  shutdownAgent(signals, parts.taskStopBound);
  if (taskRunning) {
    if (accessLogTaskLeftBehind) {
      pthread_detach(taskThread);
    } else {
      pthread_join(taskThread, nullptr);
    }
  }
  taskRunning = false;
}

void report() { runScheduler(defaultSchedulerParts()); }

}  // namespace qv
