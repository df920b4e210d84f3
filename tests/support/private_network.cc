/*
 * Enters a fresh network namespace at most once per process and sets it up by running the ip tool,
 * keeping in file-level state whether that worked and, if not, why. The required steps must all
 * succeed, while the optional veth steps may stop early without changing the result.
 * inPrivateNetwork and privateNetworkRefusal only read that state.
 */
#include "support/private_network.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace qv::test {
namespace {

// Set only once every required step has succeeded; after that, further calls return at once
// without unsharing again.
bool entered = false;
// Starts non-empty, so asking before any attempt still gives a reason.
std::string refusal = "not entered";

// Runs "ip <args>"; the empty text on success.
std::string ip(std::vector<std::string> args) {
  // The program name becomes argv[0]; args is taken by value, so the caller's vector is not
  // changed.
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp looks ip up on PATH and reports failure through its return value rather than
  // errno, so strerror takes rc.
  int rc = posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::string("ip: ") + strerror(rc);
  int status = 0;
  // Retries a wait that a signal interrupted.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    // Rebuilds the command from args[1] on, so {"ip","link","set","lo","up"} gives "ip link set lo
    // up failed".
    for (size_t i = 1; i < args.size(); i++) line += " " + args[i];
    return "ip" + line + " failed";
  }
  return "";
}

}  // namespace

std::string enterPrivateNetwork() {
  if (entered) return "";
  // unshare moves only the calling thread into the new namespace, so it must run while the process
  // has one thread.
  if (unshare(CLONE_NEWNET) != 0) {
    refusal = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return refusal;
  }
  // Loopback is what every test needs; the veth pair only gives the
  // interface list a known answer and may be refused by some kernels.
  const std::vector<std::vector<std::string>> required = {
      {"link", "set", "lo", "up"},
      {"addr", "add", "169.254.169.254/32", "dev", "lo"},
  };
  const std::vector<std::vector<std::string>> optional = {
      {"link", "add", "qv0", "type", "veth", "peer", "name", "qv1"},
      {"addr", "add", "10.231.0.1/24", "dev", "qv0"},
      {"addr", "add", "fd00:231::1/64", "dev", "qv0", "nodad"},
      {"link", "set", "qv1", "up"},
      {"link", "set", "qv0", "up"},
  };
  // Stops at the first failed required step and keeps its message; entered stays false, so the
  // skip macro reports that message.
  for (const auto& step : required) {
    std::string err = ip(step);
    if (!err.empty()) {
      refusal = err;
      return refusal;
    }
  }
  // Each veth step builds on the one before, so the first failure ends them all; none of them
  // decides success.
  for (const auto& step : optional) {
    if (!ip(step).empty()) break;
  }
  entered = true;
  refusal.clear();
  return "";
}

bool inPrivateNetwork() { return entered; }
const std::string& privateNetworkRefusal() { return refusal; }

}  // namespace qv::test
