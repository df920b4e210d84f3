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
  // The same, and with a queue given also until a value comes there:
  // kReceived once one has been taken from it. A value that is there is
  // taken before a signal or the deadline is looked at.
  static constexpr int kReceived = -1;
  int wait(SteadyTime deadline, Chan* queue);
  // Unsubscribes: drops the signals that wait, closes the descriptor and
  // restores the signal mask, so signals have their default effect again.
  void close();

 private:
  int fd_ = -1;
  bool subscribed_ = false;
  bool preferDeadline_ = false;
  sigset_t savedMask_ = {};  // the caller's mask, restored by close
};

// How long the orderly stop waits for the access-log task to take its stop
// request before it leaves the task behind in its pass.
inline constexpr std::chrono::seconds kTaskStopBound{5};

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
  std::chrono::nanoseconds taskStopBound{};  // kTaskStopBound
  // The monotonic clock of the age rule (lastFullReport and its check); the
  // waits themselves always run on the real one.
  std::function<SteadyTime()> now;         // steady_clock::now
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
// The first reports wait for the access-log task's first-pass word for one
// interval at most; a word that comes later is taken in the waits between
// the steady passes. A task left behind by the stop is not joined: it ends
// on its own once its pass does (see accessLogTaskLeftBehind).
void runScheduler(const SchedulerParts& parts);

// The scheduler with the agent's own parts; called once by main at the end
// of start-up, returns only after the orderly stop.
void report();

// The orderly stop: unsubscribes the queue, asks the access-log task to stop
// and waits for its confirmation, closes the task's queues and logs
// "agent exiting". A task that has not taken the request within taskBound
// (it is inside a pass) is left behind: accessLogTaskLeftBehind is set, so
// that pass sends nothing more, and "access-log task did not finish its pass
// within 5s" is logged.
void shutdownAgent(SignalQueue& signals,
                   std::chrono::nanoseconds taskBound = kTaskStopBound);

}  // namespace qv
