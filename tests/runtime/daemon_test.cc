// Detaching without "-f": run in a private mount namespace whose /etc and
// /var/log are overlays, so the machine's own folders are never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono;

// Runs a command that does nothing inside a new private mount namespace, to learn whether this
// process may create one at all.
bool namespacesWork() {
  return system("unshare --mount --propagation private true >/dev/null 2>&1") == 0;
}

// readlink adds no terminating NUL, so the string is built from the returned length; a failed call
// gives "".
std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, size_t(n));
}

TEST(Daemon, LaunchingCopyExitsAtOnceAndTheCopyLogsUnderVarLog) {
  if (!namespacesWork()) GTEST_SKIP() << "private mount namespaces are refused here";
  test::TempDir t;
  for (const char* d : {"etc-up", "etc-work", "log-up", "log-work"}) t.mkdir(d);
  // Inside the namespace, overlays send writes to /etc and /var/log into the temporary upper
  // folders, the agent's configuration is written into the overlaid /etc, and exec makes the agent
  // replace the shell, so the unshare call returns when the launching agent exits.
  std::string script =
      "set -e\n"
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + t.path() + "/etc-up,workdir=" + t.path() +
      "/etc-work /etc\n"
      "mount -t overlay overlay -o lowerdir=/var/log,upperdir=" + t.path() + "/log-up,workdir=" +
      t.path() + "/log-work /var/log\n"
      "mkdir -p /etc/quorvex\n"
      "printf 'server=127.0.0.1\\nname=detached\\n' > /etc/quorvex/agent.cfg\n"
      "cd " + t.path() + "\n"
      "exec " QV_AGENT_BINARY " -suffix=-d\n";
  std::string scriptPath = t.write("run.sh", script);
  // A trial overlay mount in a throw-away namespace: namespaces may be allowed where overlay
  // mounts are still refused.
  if (system(("unshare --mount --propagation private sh -c 'mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
              t.path() + "/etc-up,workdir=" + t.path() + "/etc-work /etc' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "overlay mounts are refused here";
  }

  auto started = steady_clock::now();
  int rc = system(("unshare --mount --propagation private sh " + scriptPath).c_str());
  auto took = steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  EXPECT_LT(took, seconds(20)) << "the launching copy must not wait for the detached one";

  // The detached agent's log lands in the upper folder of the /var/log overlay, named with the
  // "-d" suffix.
  std::string logPath = t.path() + "/log-up/quorvex/quorvex-agent-d.log";
  std::string log;
  // Polls every 50 ms for up to 20 s, since the detached copy writes on its own schedule.
  for (auto deadline = steady_clock::now() + seconds(20); steady_clock::now() < deadline;) {
    log = test::readAll(logPath);
    if (log.find("updating agent name to [detached-d]") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_NE(log.find("using agent name detached\n"), std::string::npos) << log;
  EXPECT_NE(log.find("updating agent name to [detached-d]"), std::string::npos) << log;

  // The folder and the file keep safe modes although the daemon's umask is 0.
  struct stat st;
  ASSERT_EQ(stat(logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((t.path() + "/log-up/quorvex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("starting: pid=(\\d+)")));
  // The detached copy's pid comes from its start line; it must differ from this process.
  pid_t pid = std::stoi(m[1]);
  EXPECT_NE(pid, getpid());
  // While the detached copy runs: a session of its own, streams on /dev/null,
  // working directory /usr/sbin.
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream statFile(proc + "/stat");
  std::string statLine;
  ASSERT_TRUE(std::getline(statFile, statLine)) << "the detached agent is not running";
  // The command name in /proc/<pid>/stat is in parentheses and may hold spaces, so fields are read
  // from two bytes past the last ')': state, parent pid, process group, session.
  std::string rest = statLine.substr(statLine.rfind(')') + 2);
  std::istringstream in(rest);
  std::string state, ppid, pgrp, session;
  in >> state >> ppid >> pgrp >> session;
  EXPECT_NE(state, "Z");
  // A session id equal to the pid means the copy leads its own session.
  EXPECT_EQ(session, std::to_string(pid));
  for (int fd = 0; fd <= 2; fd++) EXPECT_EQ(linkTarget(proc + "/fd/" + std::to_string(fd)), "/dev/null");
  // This is the machine's /usr/sbin, not the layout's, since the script had changed into the
  // temporary folder.
  EXPECT_EQ(linkTarget(proc + "/cwd"), "/usr/sbin");
  // SIGTERM must make the copy log its exit within 20 s; the log is reread each round.
  kill(pid, SIGTERM);
  for (auto deadline = steady_clock::now() + seconds(20);
       log.find("agent exiting") == std::string::npos && steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(milliseconds(50));
    log = test::readAll(logPath);
  }
  EXPECT_NE(log.find("agent exiting"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv
