// Helpers for whole-agent runs: the agent binary in the background (in the
// foreground mode, so the test owns the process and can signal it), a
// private mount namespace with its own resolver files, a stand-in DNS server,
// and the host metrics this machine should produce.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// Files bind-mounted over /etc/resolv.conf and /etc/hosts inside a private
// mount namespace of the agent only.
struct ResolverFiles {
  std::string resolvConf;
  std::string hosts;
};

class AgentProcess {
 public:
  enum class Start { ok, namespaceRefused, failed };

  AgentProcess() = default;
  ~AgentProcess();  // kills a process still running
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Runs the agent as "-f" followed by args, in cwd, its standard output
  // and error into files beside cwd, started with posix_spawn. With files,
  // it is started through util-linux unshare in a private mount namespace
  // with them mounted (namespaceRefused when the system refuses).
  Start start(const std::string& cwd, const std::vector<std::string>& args = {},
              const ResolverFiles* files = nullptr);

  pid_t pid() const { return pid_; }
  bool running();
  bool signal(int sig) const;
  // Waits until the scheduler has taken the signals (the main thread blocks
  // SIGTERM); false at the time-out or when the process ended.
  bool waitSubscribed(int timeoutMs);
  // Waits for the end: the exit status, 128 + signal, or -1 at the time-out.
  int waitExit(int timeoutMs);
  // A line of /proc/<pid>/status ("VmRSS", "Threads", ...), value only.
  std::string status(const std::string& field) const;
  std::string output() const;  // standard output and error so far

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string outPath_;
};

// Waits until the file holds needle; false at the time-out.
bool waitForText(const std::string& path, const std::string& needle, int timeoutMs);
// The whole log lines whose message holds needle.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle);
// A log line without its date prefix.
std::string logMessage(const std::string& line);
// Microseconds since the epoch of a log line's date prefix; -1 when none.
int64_t logLineMicros(const std::string& line);

// A DNS server on 127.0.0.53:53 for tests: it answers A queries for the
// names it is told (127.0.0.1 after a delay, AAAA with no address), the
// first `times` queries of a name only when that is given, never answers
// other names, and counts the queries per name.
class StandInResolver {
 public:
  StandInResolver();
  ~StandInResolver();
  StandInResolver(const StandInResolver&) = delete;
  StandInResolver& operator=(const StandInResolver&) = delete;

  // False when 127.0.0.53:53 cannot be bound (then it serves nothing).
  bool ok() const { return fd_ >= 0; }
  std::string error() const { return error_; }
  void answer(const std::string& name, std::chrono::milliseconds delay, int times = -1);
  int queries(const std::string& name) const;

 private:
  void serve();
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::string error_;
  mutable std::mutex mu_;
  struct Answer {
    std::chrono::milliseconds delay;
    int left;  // queries still to answer; negative: all
  };
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> queries_;
  std::thread thread_;
};

// The host metric names a pass on this machine sends, each with the number
// of times it is sent in one pass, from the same kernel files the agent
// reads; mounts is the mount table the agent sees.
std::map<std::string, int> expectedHostMetrics(const std::string& mounts = "/proc/mounts");

}  // namespace qv::test
