// The queues between the main task and the access-log task, and the ticker
// both tasks run on. A queue carries integers and has no slot (a hand-over:
// the sender waits until the receiver takes the value) or one slot; a task
// can wait on a queue together with a second queue, with a deadline, or with
// a file descriptor (the scheduler's signals).
#pragma once

#include <chrono>
#include <cstdint>

namespace qv {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class Outcome { sent, received, readable, deadline, closed };

class Chan {
 public:
  explicit Chan(int slots = 0) { make(slots); }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Makes the queue anew: empty, open, with 0 or 1 slots. Only while no task
  // is waiting on it.
  void make(int slots);
  // Sends v: waits until a receiver takes it (no slot) or the slot is free.
  // False when the queue is closed before that.
  bool send(int64_t v);
  // Takes a value, waiting for one; false when the queue is closed and empty.
  bool recv(int64_t* v = nullptr);
  // Wakes every waiter; later sends fail, receives drain what is left.
  void close();

 private:
  friend Outcome sendOrRecv(Chan&, int64_t, Chan&);
  friend Outcome recvOrDeadline(Chan&, SteadyTime);
  friend Outcome sendOrDeadline(Chan&, int64_t, SteadyTime);
  friend Outcome recvOrReadable(Chan&, int, SteadyTime);
  bool takeLocked(int64_t* v);

  int slots_ = 0;
  bool closed_ = false;
  bool full_ = false;  // the slot holds a value, or a sender offers one
  int64_t value_ = 0;
  uint64_t offers_ = 0, taken_ = 0;  // numbered hand-overs (no slot)
};

// Sends v on out or receives from in, whichever can happen first: sent (the
// value was taken), received (a value came from in, nothing was sent), or
// closed (one of the two queues was closed; nothing was sent).
Outcome sendOrRecv(Chan& out, int64_t v, Chan& in);

// Receives from in, or returns deadline once the deadline has passed; closed
// when in is closed and empty. When a value and the deadline are both there,
// either may be returned.
Outcome recvOrDeadline(Chan& in, SteadyTime deadline);

// Sends v on out, or gives up once the deadline has passed: sent, deadline
// (the offer is withdrawn, so no receiver can take it afterwards) or closed.
Outcome sendOrDeadline(Chan& out, int64_t v, SteadyTime deadline);

// Receives from in, or returns readable once fd can be read (nothing is
// read from it, nothing taken from in), or deadline once it has passed;
// closed when in is closed and empty. A value that is there is taken before
// anything else; when fd and the deadline are both ready, either may be
// returned. A negative fd is never readable.
Outcome recvOrReadable(Chan& in, int fd, SteadyTime deadline);

// A ticker that keeps at most one tick waiting: ticks fall at start + k x
// period; a tick that comes while one is waiting is dropped.
class Ticker {
 public:
  Ticker(std::chrono::nanoseconds period, SteadyTime start)
      : period_(period), next_(start + period) {}
  // When the waiting tick is (or was) due.
  SteadyTime next() const { return next_; }
  // Takes the waiting tick at now (not before next()); the next one is the
  // first tick of the rhythm after now, the ones missed meanwhile dropped.
  void take(SteadyTime now);

 private:
  std::chrono::nanoseconds period_;
  SteadyTime next_;
};

// The program-level queues, made anew by the scheduler before it starts the
// access-log task: the task's first-pass word (no slot), the scheduler's stop
// request (no slot) and the task's confirmation (one slot).
extern Chan firstPassDone;
extern Chan stopReporter;
extern Chan reporterStopped;

}  // namespace qv
