#include "runtime/channels.h"

#include <condition_variable>
#include <mutex>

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

// When a value and the deadline are both there, the two take turns, so that
// neither is always preferred.
bool preferDeadline = false;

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
  chanChanged().notify_all();
  return true;
}

bool Chan::send(int64_t v) {
  std::unique_lock<std::mutex> lock(chanMutex());
  chanChanged().wait(lock, [&] { return closed_ || !full_; });
  if (closed_) return false;
  full_ = true;
  value_ = v;
  chanChanged().notify_all();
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
  chanChanged().notify_all();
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
      chanChanged().notify_all();
      return Outcome::closed;
    }
    if (mine == 0 && !out.full_) {
      out.full_ = true;
      out.value_ = v;
      chanChanged().notify_all();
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

}  // namespace qv
