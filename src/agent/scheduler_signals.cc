#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "agent/scheduler.h"

namespace qv {
namespace {

// A fault raised by the code itself must crash the process as usual, not
// wait unseen in the queue.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

sigset_t catchableSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int sig : kFaultSignals) sigdelset(&set, sig);
  return set;
}

// An ignored signal is discarded before it could reach the descriptor, so a
// termination signal ignored by whoever started the agent would never stop
// it: such signals get their default disposition back.
void unignore(const sigset_t& set) {
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigismember(&set, sig) != 1) continue;
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_IGN) continue;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(sig, &dfl, nullptr);
  }
}

timespec until(SteadyTime deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left < left.zero()) left = left.zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

// One signal from the descriptor, or 0 when none is waiting.
int readOne(int fd) {
  struct signalfd_siginfo info;
  ssize_t n;
  do n = read(fd, &info, sizeof info);
  while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof info) ? int(info.ssi_signo) : 0;
}

}  // namespace

void SignalQueue::open() {
  if (subscribed_) return;
  sigset_t set = catchableSignals();
  unignore(set);
  pthread_sigmask(SIG_BLOCK, &set, &savedMask_);
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) {
    logf("cannot take signals: signalfd: %s", strerror(errno));
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    return;
  }
  subscribed_ = true;
}

int SignalQueue::wait(SteadyTime deadline) {
  for (;;) {
    timespec left = until(deadline);
    struct pollfd p = {fd_, POLLIN, 0};
    int rc = ppoll(&p, fd_ >= 0 ? 1 : 0, &left, nullptr);
    if (rc < 0 && errno != EINTR) rc = 0;
    bool ready = rc > 0;
    bool due = std::chrono::steady_clock::now() >= deadline;
    if (ready && due) {
      preferDeadline_ = !preferDeadline_;
      if (preferDeadline_) return 0;
    }
    if (ready) {
      if (int sig = readOne(fd_)) return sig;
      continue;
    }
    if (due) return 0;
  }
}

int SignalQueue::wait(SteadyTime deadline, Chan* queue) {
  while (queue) {
    switch (recvOrReadable(*queue, fd_, deadline)) {
      case Outcome::received:
        return kReceived;
      case Outcome::readable:
        if (int sig = readOne(fd_)) return sig;
        break;
      case Outcome::closed:
        queue = nullptr;
        break;
      default:
        return 0;
    }
  }
  return wait(deadline);
}

void SignalQueue::close() {
  if (!subscribed_) return;
  // Signals taken before the stop began are dropped with the queue, as if
  // they had been read; only later ones have their default effect.
  while (readOne(fd_) != 0) {
  }
  ::close(fd_);
  fd_ = -1;
  pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  subscribed_ = false;
}

}  // namespace qv
