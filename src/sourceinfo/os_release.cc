#include "sourceinfo/os_release.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/error.h"
#include "runtime/file_helpers.h"
#include "base/text.h"

extern char** environ;

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLinux = "Linux, ";

// Moves fd to a number above the standard descriptors (close-on-exec kept),
// so that the child's redirections of 0 to 2 cannot touch it.
bool aboveStdio(int& fd) {
  if (fd > STDERR_FILENO) return true;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  fd = moved;
  return moved >= 0;
}

// The pipe the child writes its standard output into; both ends
// close-on-exec, so only the dup2 in the child hands the write end over.
bool makePipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = fds[0];
  writeEnd = fds[1];
  bool ok = aboveStdio(readEnd);
  ok = aboveStdio(writeEnd) && ok;
  if (!ok) {
    if (readEnd >= 0) close(readEnd);
    if (writeEnd >= 0) close(writeEnd);
  }
  return ok;
}

// The agent's main task blocks every signal and may ignore some; an exec
// keeps both, so the child is given an empty mask and default handling.
// Its own process group lets a timed-out run be killed with whatever it
// started.
int spawnTool(const std::string& command, int stdoutFd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (!rc) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Whatever another part of the agent opened without close-on-exec.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  if (!rc) {
    std::string arg0 = command, arg1 = "-d";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    rc = posix_spawnp(&pid, command.c_str(), &actions, &attr, argv, environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Reads fd to its end; false at the deadline, on a read error or when the
// output grows past the cap.
bool readToEnd(int fd, Clock::time_point deadline, std::string& out) {
  char buf[4096];
  while (true) {
    int wait = millisUntil(deadline);
    if (wait == 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, wait);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return true;
    if (out.size() + size_t(got) > kMaxReleaseOutput) return false;
    out.append(buf, size_t(got));
  }
}

enum class Exit { Reaped, Running, Gone };

Exit tryReap(pid_t pid, int& status) {
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return Exit::Reaped;
    if (r == 0) return Exit::Running;
    if (errno != EINTR) return Exit::Gone;  // reaped elsewhere
  }
}

// Waits for the child to end until the deadline. It has closed its output
// already, so this is normally over at once; a pidfd wakes us when it ends,
// short sleeps stand in where the kernel has none.
Exit waitUntil(pid_t pid, Clock::time_point deadline, int& status) {
  Exit e = tryReap(pid, status);
  if (e != Exit::Running) return e;
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  auto pause = std::chrono::milliseconds(1);
  while ((e = tryReap(pid, status)) == Exit::Running) {
    int wait = millisUntil(deadline);
    if (wait == 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, wait);
    } else {
      std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(wait)));
      if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
  }
  if (pidfd >= 0) close(pidfd);
  return e;
}

// The child is not reaped yet, so its pid, and the group it leads, cannot
// have been given to anyone else.
void killAndReap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool runReleaseTool(const ReleaseTool& tool, std::string& output) {
  output.clear();
  int readEnd, writeEnd;
  if (!makePipe(readEnd, writeEnd)) return false;
  pid_t pid = 0;
  int rc = spawnTool(tool.command, writeEnd, pid);
  close(writeEnd);
  if (rc != 0) {
    close(readEnd);
    return false;
  }
  Clock::time_point deadline = Clock::now() + tool.limit;
  bool complete = readToEnd(readEnd, deadline, output);
  close(readEnd);
  int status = 0;
  Exit exit = complete ? waitUntil(pid, deadline, status) : Exit::Running;
  if (exit == Exit::Running) killAndReap(pid);
  bool ok = exit == Exit::Reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) output.clear();
  return ok;
}

std::string_view releaseFromToolOutput(std::string_view output) {
  constexpr std::string_view kLabel = "Description:";
  if (output.substr(0, kLabel.size()) == kLabel) {
    output.remove_prefix(std::min(output.size(), kLabel.size() + 1));  // and the tab
  }
  return trimSpace(output);
}

std::string_view releaseFromRedhat(std::string_view content) { return trimSpace(content); }

std::string_view releaseFromIssue(std::string_view content) {
  size_t nl = content.find('\n');
  if (nl == std::string_view::npos) return content;
  return trimSpace(content.substr(0, nl));
}

std::string osDescription(const SystemPaths& paths, const ReleaseTool& tool) {
  std::string text;
  if (runReleaseTool(tool, text)) {
    std::string_view release = releaseFromToolOutput(text);
    return release.empty() ? std::string() : std::string(kLinux) + std::string(release);
  }
  if (!readWholeFile(paths.redhatRelease, text)) {
    return std::string(kLinux) + std::string(releaseFromRedhat(text));
  }
  if (!readWholeFile(paths.issue, text)) {
    return std::string(kLinux) + std::string(releaseFromIssue(text));
  }
  return std::string();
}

}  // namespace qv
