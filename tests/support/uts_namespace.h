// Runs a piece of code in a child process with a host name of the test's own
// choosing, in a private UTS namespace, so the machine's name is untouched.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qv::test {

// Forks; the child takes a UTS namespace of its own, sets the host name to
// name and hands back what body returns. Empty when the child could not set
// the name (no right to a namespace here) or did not answer.
std::optional<std::string> withHostName(const std::string& name,
                                        const std::function<std::string()>& body);

}  // namespace qv::test
