// Shared test helpers: a real UDP receiver on 127.0.0.1 that decodes metric
// datagrams, a log capture, temporary folders, and running the agent binary.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

struct Datagram {
  std::vector<uint8_t> bytes;
  char type = 0;
  std::string source, metric;
  int64_t seconds = 0;
  double value = 0;
  bool valid = false;  // the layout decoded and every byte was used
};

Datagram decodeDatagram(const std::vector<uint8_t>& bytes);

// Binds 127.0.0.1 on a free port; receives datagrams until a time-out.
class UdpReceiver {
 public:
  UdpReceiver();
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  int port() const { return port_; }
  // The next datagram, or none when nothing comes within timeoutMs.
  std::optional<Datagram> receive(int timeoutMs = 2000);
  // Everything that arrives until quietMs pass without a datagram.
  std::vector<Datagram> drain(int quietMs = 300);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Captures the agent's log lines (without the time prefix) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& needle) const;
  void clear();

 private:
  struct State;
  State* state_;
};

// Points the sender at the receiver and sets the agent name; restores the
// previous settings when it goes.
class SenderToReceiver {
 public:
  SenderToReceiver(const UdpReceiver& receiver, const std::string& agent = "testagent");
  ~SenderToReceiver();

 private:
  std::string oldHost_, oldName_;
  int64_t oldPort_;
  bool oldDebug_;
};

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes a file (making its folders) and returns its whole path.
  std::string write(const std::string& relative, const std::string& content) const;
  std::string mkdir(const std::string& relative) const;

 private:
  std::string path_;
};

std::string readAll(const std::string& path);

// One access-log line in the combined log format, stamped at t (UTC):
// `<host> - - [<t>] "GET / HTTP/1.1" <status> <bytes> "-" "<agent>"`.
std::string combinedLine(const std::string& host, time_t t, int status, int bytes = 100,
                         const std::string& agent = "test");

// Starts argv (argv[0] looked up on PATH when it holds no slash) in cwd
// with posix_spawn, so nothing runs in a forked copy of this threaded process:
// an empty signal mask, default signal actions, and each {parent, child}
// pair of fds dup'ed into place (every other descriptor of ours is
// close-on-exec). Returns the pid, or -1 with *error set.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::pair<int, int>>& fds, std::string* error = nullptr);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs the agent binary with args in cwd and waits for it (killed after
// timeoutMs).
RunResult runAgent(const std::vector<std::string>& args, const std::string& cwd, int timeoutMs = 20000);

// Runs the agent like runAgent, but ends it with SIGTERM once what this run
// appends to the file at logPath contains needle (or after timeoutMs).
RunResult runAgentUntilLogged(const std::vector<std::string>& args, const std::string& cwd,
                              const std::string& logPath, const std::string& needle,
                              int timeoutMs = 20000);

// A layout for the real binary: tmp/usr/sbin (the working directory),
// tmp/etc/quorvex/agent.cfg and tmp/var/log/quorvex/.
class AgentLayout {
 public:
  AgentLayout();
  void writeConfig(const std::string& content) const;
  std::string sbin() const { return dir_.path() + "/usr/sbin"; }
  std::string logPath(const std::string& suffix = "") const;
  std::string log(const std::string& suffix = "") const { return readAll(logPath(suffix)); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace qv::test
