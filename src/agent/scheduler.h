// The scheduler: drives the main task from the end of start-up until the
// agent stops. It starts the access-log task, waits a random part of one
// report interval, runs a host pass per interval with the report step, and
// stops in order on a termination or interrupt signal; every other signal is
// taken and ignored.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include "agent/report_step.h"
#include "runtime/channels.h"

namespace qv {

// The signals the scheduler takes: every signal the process can catch except
// the synchronous faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL), which keep their
// default effect. They are blocked in the calling thread, and so in every
// thread it starts afterwards, and read through a signalfd, where a signal
// that arrives while nobody waits stays until the next wait.
class SignalQueue {
 public:
  SignalQueue() = default;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;
  ~SignalQueue() { close(); }

  // Subscribes: blocks the signals and opens the descriptor. When the
  // descriptor cannot be made, logs it and leaves the signals unblocked, so
  // that a termination signal still ends the process.
  void open();
  // Waits until a signal comes or the deadline passes: the signal's number,
  // or 0 at the deadline. When both are there, either may be returned.
  int wait(SteadyTime deadline);
  // Unsubscribes: drops the signals that wait, closes the descriptor and
  // restores the signal mask, so signals have their default effect again.
  void close();

 private:
  int fd_ = -1;
  bool subscribed_ = false;
  bool preferDeadline_ = false;
  sigset_t savedMask_ = {};  // the caller's mask, restored by close
};

// What the scheduler runs; the defaults are the agent's own. Tests replace
// parts with stand-ins and shorten the times.
struct SchedulerParts {
  std::function<void()> hostPass;          // report_all
  std::function<void()> sendDescriptions;  // ReportStep::sendDescriptions
  std::function<void()> sendInstance;      // ReportStep::sendInstance
  std::function<std::string()> signature;  // ReportStep::signature
  std::function<void()> accessLogTask;     // accessLogReporter
  std::chrono::nanoseconds interval{};     // reportInterval
  std::chrono::nanoseconds firstWait{};    // randomFirstWait(reportInterval)
  std::chrono::nanoseconds resendAge{};    // 600 s
};

// The agent's parts, with a first wait freshly drawn.
SchedulerParts defaultSchedulerParts();

// A whole number of seconds from 0 to interval - 1 (in whole seconds), each
// equally likely, from the program's random generator.
std::chrono::seconds randomFirstWait(std::chrono::seconds interval);

// The re-send rule of a steady pass: the signature differs from the previous
// pass's (byte for byte), or strictly more than resendAge has passed since
// the last full report.
bool reportsDue(const std::string& signature, const std::string& lastSignature,
                SteadyTime now, SteadyTime lastFullReport, std::chrono::nanoseconds resendAge);

// Runs the scheduler with the given parts; returns after the orderly stop.
void runScheduler(const SchedulerParts& parts);

// The scheduler with the agent's own parts; called once by main at the end
// of start-up, returns only after the orderly stop.
void report();

// The orderly stop: unsubscribes the queue, asks the access-log task to stop
// and waits for its confirmation, closes the task's queues and logs
// "agent exiting".
void shutdownAgent(SignalQueue& signals);

}  // namespace qv
