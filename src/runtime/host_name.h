// The system's host name, read one way for the agent's default name and for
// the server description.
#pragma once

#include <string>

#include "base/error.h"

namespace qv {

// The host name as the kernel holds it, whole: Linux allows 64 bytes, which
// a buffer sized for the name alone would cut off. On failure returns the
// system's reason ("Bad address") and leaves out empty.
Error readHostName(std::string& out);

}  // namespace qv
