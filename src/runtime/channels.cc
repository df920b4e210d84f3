#include "runtime/channels.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qv {
namespace {

// All queues share one lock and one condition: they carry a handful of words
// over the agent's life, and waiting on two queues at once needs both under
// the same lock.
std::mutex& chanMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& chanChanged() {
  static std::condition_variable c;
  return c;
}

// The eventfds of the tasks that wait in recvOrReadable: a change of any
// queue pokes them, since such a task sleeps in ppoll, not on the condition.
std::vector<int>& pollWakers() {
  static std::vector<int> fds;
  return fds;
}

// Wakes every waiter; with the lock held.
void changed() {
  chanChanged().notify_all();
  for (int fd : pollWakers()) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
}

// When a value and the deadline are both there, the two take turns, so that
// neither is always preferred.
bool preferDeadline = false;
// The same for a readable descriptor and the deadline.
bool preferDeadlineToFd = false;

timespec until(SteadyTime deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left < left.zero()) left = left.zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

// Sleeps until fd is readable, waker is poked or the deadline passes. Without
// a waker (no eventfd could be made) it looks at the queues every 20 ms.
void sleepOnFd(int fd, int waker, SteadyTime deadline, bool& readable) {
  timespec left = until(deadline);
  if (waker < 0 && (left.tv_sec > 0 || left.tv_nsec > 20000000)) left = {0, 20000000};
  struct pollfd p[2] = {{fd, POLLIN, 0}, {waker, POLLIN, 0}};
  int rc = ppoll(p, 2, &left, nullptr);
  readable = rc > 0 && p[0].revents != 0;
  if (rc > 0 && p[1].revents != 0) {
    uint64_t n;
    (void)!read(waker, &n, sizeof n);
  }
}

}  // namespace

Chan firstPassDone(0);
Chan stopReporter(0);
Chan reporterStopped(1);

void Chan::make(int slots) {
  std::lock_guard<std::mutex> lock(chanMutex());
  slots_ = slots > 0 ? 1 : 0;
  closed_ = false;
  full_ = false;
  value_ = 0;
  offers_ = taken_ = 0;
}

bool Chan::takeLocked(int64_t* v) {
  if (!full_) return false;
  if (v) *v = value_;
  full_ = false;
  if (slots_ == 0) taken_ = offers_;
  changed();
  return true;
}

bool Chan::send(int64_t v) {
  std::unique_lock<std::mutex> lock(chanMutex());
  chanChanged().wait(lock, [&] { return closed_ || !full_; });
  if (closed_) return false;
  full_ = true;
  value_ = v;
  changed();
  if (slots_ == 1) return true;
  uint64_t mine = ++offers_;
  chanChanged().wait(lock, [&] { return closed_ || taken_ >= mine; });
  if (taken_ >= mine) return true;
  full_ = false;  // closed before anyone took it: withdraw the offer
  return false;
}

bool Chan::recv(int64_t* v) {
  std::unique_lock<std::mutex> lock(chanMutex());
  chanChanged().wait(lock, [&] { return closed_ || full_; });
  return takeLocked(v);
}

void Chan::close() {
  std::lock_guard<std::mutex> lock(chanMutex());
  closed_ = true;
  changed();
}

Outcome sendOrRecv(Chan& out, int64_t v, Chan& in) {
  std::unique_lock<std::mutex> lock(chanMutex());
  uint64_t mine = 0;  // the number of our offer on out, once made
  auto withdraw = [&] {
    if (mine != 0 && out.taken_ < mine) out.full_ = false;
  };
  for (;;) {
    if (mine != 0 && out.taken_ >= mine) return Outcome::sent;
    if (in.takeLocked(nullptr)) {
      withdraw();
      return Outcome::received;
    }
    if (in.closed_ || out.closed_) {
      withdraw();
      changed();
      return Outcome::closed;
    }
    if (mine == 0 && !out.full_) {
      out.full_ = true;
      out.value_ = v;
      changed();
      if (out.slots_ == 1) return Outcome::sent;
      mine = ++out.offers_;
      continue;
    }
    chanChanged().wait(lock);
  }
}

Outcome recvOrDeadline(Chan& in, SteadyTime deadline) {
  std::unique_lock<std::mutex> lock(chanMutex());
  for (;;) {
    bool due = std::chrono::steady_clock::now() >= deadline;
    if (due && in.full_) {
      preferDeadline = !preferDeadline;
      if (preferDeadline) return Outcome::deadline;
    }
    if (in.takeLocked(nullptr)) return Outcome::received;
    if (in.closed_) return Outcome::closed;
    if (due) return Outcome::deadline;
    chanChanged().wait_until(lock, deadline);
  }
}

void Ticker::take(SteadyTime now) {
  if (now < next_) return;
  // The tick at next_ is the one taken; those up to now are dropped.
  auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
}

Outcome sendOrDeadline(Chan& out, int64_t v, SteadyTime deadline) {
  std::unique_lock<std::mutex> lock(chanMutex());
  uint64_t mine = 0;  // the number of our offer, once made
  auto withdraw = [&] {
    if (mine != 0 && out.taken_ < mine) out.full_ = false;
    changed();
  };
  for (;;) {
    if (mine != 0 && out.taken_ >= mine) return Outcome::sent;
    if (out.closed_) {
      withdraw();
      return Outcome::closed;
    }
    if (mine == 0 && !out.full_) {
      out.full_ = true;
      out.value_ = v;
      changed();
      if (out.slots_ == 1) return Outcome::sent;
      mine = ++out.offers_;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      withdraw();
      return Outcome::deadline;
    }
    chanChanged().wait_until(lock, deadline);
  }
}

Outcome recvOrReadable(Chan& in, int fd, SteadyTime deadline) {
  int waker = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::unique_lock<std::mutex> lock(chanMutex());
  if (waker >= 0) pollWakers().push_back(waker);
  Outcome result;
  for (;;) {
    if (in.takeLocked(nullptr)) {
      result = Outcome::received;
      break;
    }
    if (in.closed_) {
      result = Outcome::closed;
      break;
    }
    // Registered under the lock: a change after the unlock pokes the waker.
    lock.unlock();
    bool readable = false;
    sleepOnFd(fd, waker, deadline, readable);
    bool due = std::chrono::steady_clock::now() >= deadline;
    lock.lock();
    if (in.full_ || in.closed_) continue;
    if (readable && due) {
      preferDeadlineToFd = !preferDeadlineToFd;
      readable = !preferDeadlineToFd;
    }
    if (readable) {
      result = Outcome::readable;
      break;
    }
    if (due) {
      result = Outcome::deadline;
      break;
    }
  }
  if (waker >= 0) {
    auto& fds = pollWakers();
    fds.erase(std::find(fds.begin(), fds.end(), waker));
    ::close(waker);
  }
  return result;
}

}  // namespace qv
