/*
 * Starts a detached thread with a 256 KiB stack that runs the given body, with every signal
 * blocked, and reports whether the thread was created.
 */
#include "runtime/detached_thread.h"

#include <pthread.h>
#include <signal.h>

#include <memory>

namespace qv {
namespace {

void* runBody(void* arg) {
  // The thread takes ownership of the heap copy, so it is freed once the body returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

bool startDetached(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits this mask, so the body runs with all signals blocked; the caller's own
  // mask is restored right after the create call.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  auto* handed = new std::function<void()>(std::move(body));
  pthread_t t;
  int rc = pthread_create(&t, &attr, runBody, handed);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  // Without a thread, nothing else owns the copy.
  if (rc != 0) delete handed;
  return rc == 0;
}

}  // namespace qv
