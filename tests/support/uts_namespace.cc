/*
 * Forks a child that unshares its UTS namespace, sets the host name, runs body and writes what
 * body returns into a pipe. The parent reads until end-of-file, reaps the child, and returns the
 * text only when the child exits with 0. Exit 2 means the namespace or the name could not be set,
 * and exit 3 means a write failed.
 */
#include "support/uts_namespace.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

std::optional<std::string> withHostName(const std::string& name,
                                        const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  // fork copies only the calling thread, and body runs in that copy.
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    // _exit skips the atexit handlers and the stdio buffers inherited from the parent.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(name.data(), name.size()) != 0) _exit(2);
    std::string answer = body();
    for (size_t done = 0; done < answer.size();) {
      ssize_t n = write(fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) _exit(3);
      done += size_t(n);
    }
    _exit(0);
  }
  // Closing the parent's write end lets read see end-of-file once the child has finished.
  close(fds[1]);
  std::string answer;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  // A nonzero status, such as 2 or 3, or death by a signal gives none, even if some text came
  // through.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return answer;
}

}  // namespace qv::test
