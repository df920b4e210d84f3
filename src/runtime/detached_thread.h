// Helper threads that a caller may give up on: the bounded calls (a name
// lookup, statfs) run on them and are abandoned at their deadline.
#pragma once

#include <functional>

namespace qv {

// Runs body on a detached thread with a small stack and every signal
// blocked (signals are the scheduler's to take). False when no thread could
// be made; body has not run then.
bool startDetached(std::function<void()> body);

}  // namespace qv
