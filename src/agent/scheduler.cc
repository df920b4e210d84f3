#include "agent/scheduler.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "accesslog/reporter.h"
#include "host/host_pass.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/startup.h"

namespace qv {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::seconds kResendAge{600};

// The access-log task, once started; the stop asks it to end and joins it.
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

// Waits until deadline; true when a termination or interrupt signal came
// first. Every other signal is taken and ignored.
bool stopRequested(SignalQueue& signals, SteadyTime deadline) {
  for (;;) {
    int sig = signals.wait(deadline);
    if (sig == 0) return false;
    if (sig == SIGTERM || sig == SIGINT) return true;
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
  state.lastFullReport = steady_clock::now();
  parts.sendInstance();
}

void steadyPass(const SchedulerParts& parts, ReportState& state) {
  parts.hostPass();
  std::string signature = parts.signature();
  if (reportsDue(signature, state.lastSignature, steady_clock::now(), state.lastFullReport,
                 parts.resendAge)) {
    sendReports(parts, state);
  }
  state.lastSignature = std::move(signature);
}

// From the random first wait to the stop signal; returns when the agent is
// to stop.
void runPasses(SignalQueue& signals, const SchedulerParts& parts) {
  if (stopRequested(signals, steady_clock::now() + parts.firstWait)) return;
  parts.hostPass();
  if (taskRunning) firstPassDone.recv();
  firstPassDone.close();
  ReportState state;
  sendReports(parts, state);
  // Taken after the first reports, so a set that grew meanwhile waits for
  // the next change or the age rule.
  state.lastSignature = parts.signature();
  Ticker ticker(parts.interval, steady_clock::now());
  for (;;) {
    if (stopRequested(signals, ticker.next())) return;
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
  return parts;
}

void shutdownAgent(SignalQueue& signals) {
  signals.close();
  if (taskRunning) {
    stopReporter.send(1);
    reporterStopped.recv();
  }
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
  taskRunning = startTask(parts.accessLogTask);
  runPasses(signals, parts);
  shutdownAgent(signals);
  if (taskRunning) pthread_join(taskThread, nullptr);
  taskRunning = false;
}

void report() { runScheduler(defaultSchedulerParts()); }

}  // namespace qv
