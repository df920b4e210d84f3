/*
 * Implements the shared helpers. It decodes metric datagrams read from a loopback UDP socket,
 * routes the agent's log sink into a locked list, and points the sender's global settings at a
 * receiver before restoring them. It also makes temporary folders and spawns the agent binary,
 * draining its stdout and stderr through pipes until it exits, times out or logs a given text.
 * runAgent and runAgentUntilLogged share one loop; the second also rereads the log file and sends
 * SIGTERM once the needle shows up in what this run added.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/log.h"
#include "runtime/sender.h"
#include "runtime/settings.h"

extern char** environ;

namespace qv::test {

// Reads one type byte, then source and metric each behind a one-byte length, then seconds and the
// value's bits as little-endian 64-bit words. Input that is too short returns early with valid
// false and only the fields read so far.
Datagram decodeDatagram(const std::vector<uint8_t>& b) {
  Datagram d;
  d.bytes = b;
  size_t i = 0;
  auto le64 = [&](uint64_t& v) {
    if (i + 8 > b.size()) return false;
    v = 0;
    // Byte k fills bits 8k to 8k+7, so the bytes 01 00 00 00 00 00 00 00 read as 1.
    for (int k = 0; k < 8; k++) v |= uint64_t(b[i + k]) << (8 * k);
    i += 8;
    return true;
  };
  auto text = [&](std::string& s) {
    if (i >= b.size()) return false;
    // The length byte caps each text at 255 bytes; the text "ab" is encoded as 02 'a' 'b'.
    size_t n = b[i++];
    if (i + n > b.size()) return false;
    s.assign(reinterpret_cast<const char*>(b.data() + i), n);
    i += n;
    return true;
  };
  if (b.empty()) return d;
  d.type = char(b[i++]);
  uint64_t secs, bits;
  if (!text(d.source) || !text(d.metric) || !le64(secs) || !le64(bits)) return d;
  d.seconds = int64_t(secs);
  // Copies the raw bits into the double; for example, bits 0x3FF0000000000000 give 1.0.
  memcpy(&d.value, &bits, sizeof bits);
  // Any bytes left after the value keep valid false.
  d.valid = i == b.size();
  return d;
}

UdpReceiver::UdpReceiver() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  // Binds to loopback only. Port 0 from the zeroed address lets the kernel pick a free port, which
  // getsockname reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind UDP receiver");
  // Asks for an 8 MiB receive buffer so that bursts are held until the test reads them; the result
  // of the call is not checked.
  int size = 8 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

UdpReceiver::~UdpReceiver() {
  if (fd_ >= 0) close(fd_);
}

std::optional<Datagram> UdpReceiver::receive(int timeoutMs) {
  struct pollfd p = {fd_, POLLIN, 0};
  // A time-out (0) and an error (negative) both give none.
  if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  // 65536 bytes holds any UDP payload, so recv never cuts a datagram short.
  std::vector<uint8_t> buf(65536);
  ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(size_t(n));
  return decodeDatagram(buf);
}

std::vector<Datagram> UdpReceiver::drain(int quietMs) {
  std::vector<Datagram> out;
  while (auto d = receive(quietMs)) out.push_back(std::move(*d));
  return out;
}

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

// State lives on the heap and the sink captures its raw pointer. The destructor removes the sink
// before it deletes State.
LogCapture::LogCapture() : state_(new State) {
  State* s = state_;
  setLogSink([s](std::string_view line) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  setLogSink(nullptr);
  delete state_;
}

// Returns a copy taken under the lock, so callers can loop over it while logging goes on.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lines;
}

// Searches a snapshot; lines logged during the search are not seen.
bool LogCapture::contains(const std::string& needle) const {
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->lines.clear();
}

SenderToReceiver::SenderToReceiver(const UdpReceiver& receiver, const std::string& agent)
    : oldHost_(sender.Host), oldName_(agentName), oldPort_(agentMetricsPort), oldDebug_(debugMode) {
  sender.Host = "127.0.0.1";
  agentMetricsPort = receiver.port();
  agentName = agent;
}

SenderToReceiver::~SenderToReceiver() {
  sender.Host = oldHost_;
  agentName = oldName_;
  agentMetricsPort = oldPort_;
  debugMode = oldDebug_;
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place and creates the directory.
  char tmpl[] = "/tmp/qvtest.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / relative;
  // Parent folders are made first, so "a/b/c.txt" can be written into a fresh folder.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string TempDir::mkdir(const std::string& relative) const {
  std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p);
  return p.string();
}

std::string combinedLine(const std::string& host, time_t t, int status, int bytes,
                         const std::string& agent) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char stamp[64];
  // gmtime_r gives UTC to match the fixed +0000; t = 0 gives "01/Jan/1970:00:00:00 +0000".
  strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  return host + " - - [" + stamp + "] \"GET / HTTP/1.1\" " + std::to_string(status) + " " +
         std::to_string(bytes) + " \"-\" \"" + agent + "\"\n";
}

std::string readAll(const std::string& path) {
  // A file that cannot be opened gives an empty string, since nothing is copied from its buffer.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::pair<int, int>>& fds, std::string* error) {
  // Copied so that data() gives writable char* for the argv array.
  std::vector<std::string> copy = argv;
  std::vector<char*> ptrs;
  for (auto& a : copy) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (auto [from, to] : fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  // File actions run in the order they were added, so the dup2 steps happen before the chdir.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and the default action for every signal keep the child from inheriting blocked
  // or ignored signals.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = copy[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, ptrs[0], &actions, &attr, ptrs.data(), environ)
               : posix_spawn(&pid, ptrs[0], &actions, &attr, ptrs.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = "spawn " + copy[0] + " in " + cwd + ": " + strerror(rc);
    return -1;
  }
  return pid;
}

namespace {

// Makes one read per call. End-of-file or an error leaves out unchanged, which the caller takes as
// the end of that pipe.
void readInto(int fd, std::string& out) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) out.append(buf, size_t(n));
}

RunResult runAgentImpl(const std::vector<std::string>& args, const std::string& cwd, int timeoutMs,
                       const std::string* logPath, const std::string* needle) {
  // Only what this run appends to the log counts.
  size_t logStart = logPath ? readAll(*logPath).size() : 0;
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these ends out of the child, apart from the two that dup2 puts on 1 and 2,
  // since dup2 clears the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {QV_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawnProcess(argv, cwd, {{outPipe[1], 1}, {errPipe[1], 2}});
  if (pid < 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    RunResult failed;
    failed.status = 127;  // as a shell reports a command it could not run
    return failed;
  }
  // The parent must close its write ends; otherwise the read ends never reach end-of-file after
  // the child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      // On time-out the loop stops reading, and waitpid below reaps the child, giving status 137.
      kill(pid, SIGKILL);
      break;
    }
    // Rereads the whole log on each turn. After SIGTERM the needle is dropped, so the loop goes
    // back to plain waiting.
    if (needle && readAll(*logPath).find(*needle, logStart) != std::string::npos) {
      kill(pid, SIGTERM);
      needle = nullptr;  // then wait for the exit as usual
    }
    // A negative fd makes poll skip that entry, so a closed pipe is no longer watched.
    struct pollfd p[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    // While the log is watched, each poll waits at most 20 ms so the file is checked often.
    if (poll(p, 2, needle ? std::min(left, 20) : left) <= 0) continue;
    for (int k = 0; k < 2; k++) {
      // POLLHUP counts too, so a closed pipe is read once more; that read returns nothing and
      // marks the pipe closed.
      if (!(p[k].revents & (POLLIN | POLLHUP))) continue;
      std::string& dst = k == 0 ? r.out : r.err;
      size_t before = dst.size();
      readInto(p[k].fd, dst);
      if (dst.size() == before) (k == 0 ? outOpen : errOpen) = false;
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // For example, SIGTERM ends as 143.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace

RunResult runAgent(const std::vector<std::string>& args, const std::string& cwd, int timeoutMs) {
  return runAgentImpl(args, cwd, timeoutMs, nullptr, nullptr);
}

RunResult runAgentUntilLogged(const std::vector<std::string>& args, const std::string& cwd,
                              const std::string& logPath, const std::string& needle, int timeoutMs) {
  return runAgentImpl(args, cwd, timeoutMs, &logPath, &needle);
}

AgentLayout::AgentLayout() {
  dir_.mkdir("usr/sbin");
  dir_.mkdir("etc/quorvex");
}

void AgentLayout::writeConfig(const std::string& content) const {
  dir_.write("etc/quorvex/agent.cfg", content);
}

std::string AgentLayout::logPath(const std::string& suffix) const {
  // The suffix "-2" gives …/quorvex-agent-2.log; logPath only names this folder, and the
  // constructor does not create it.
  return dir_.path() + "/var/log/quorvex/quorvex-agent" + suffix + ".log";
}

}  // namespace qv::test
