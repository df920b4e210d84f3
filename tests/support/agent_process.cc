#include "support/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "support/test_support.h"

namespace qv::test {
namespace {

// Inside "unshare --mount --propagation private": binds the resolver files
// ($1, $2) over the system's, says so with one byte on fd 3 (which it then
// closes), and becomes the agent ($0 with the rest of the arguments). When a
// mount is refused it ends without that byte.
const char kBindAndExec[] =
    "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && printf k >&3 || exit 127\n"
    "exec 3>&-\n"
    "shift 2\n"
    "exec \"$0\" \"$@\"\n";

// Returns the text after "field:" with leading spaces and tabs removed. It is empty when the
// status file cannot be read (the process is gone) or has no such line, so callers treat empty as
// unknown.
std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test, and the colon stops a field from matching a longer
    // name that starts with it.
    if (line.rfind(field + ":", 0) != 0) continue;
    size_t v = line.find_first_not_of(" \t", field.size() + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

}  // namespace

// running() reaps a child that has already ended, so only a child with no recorded status gets
// SIGKILL; the wait of up to 5 s then reaps it.
AgentProcess::~AgentProcess() {
  if (pid_ > 0 && running()) {
    kill(pid_, SIGKILL);
    waitExit(5000);
  }
}

AgentProcess::Start AgentProcess::start(const std::string& cwd, const std::vector<std::string>& args,
                                        const ResolverFiles* files) {
  // The file goes in cwd's parent and is truncated, so each start from the same cwd overwrites the
  // previous run's output.
  outPath_ = cwd + "/../agent-output.txt";
  int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Start::failed;
  // "-f" always comes before the caller's arguments, so args {"x"} gives the command line: agent
  // -f x.
  std::vector<std::string> agent = {QV_AGENT_BINARY, "-f"};
  agent.insert(agent.end(), args.begin(), args.end());
  if (!files) {
    pid_ = spawnProcess(agent, cwd, {{out, 1}, {out, 2}});
    close(out);
    return pid_ > 0 ? Start::ok : Start::failed;
  }

  // The report pipe's write end becomes the child's fd 3, where kBindAndExec writes 'k' once both
  // mounts succeed.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(out);
    return Start::failed;
  }
  // sh -c takes the script and then its positional words: agent[0] as $0, the two file paths as $1
  // and $2. The script shifts the paths away and execs $0 "$@", so the remaining words (from "-f"
  // on) reach the agent unchanged.
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "--",
                                   "/bin/sh", "-c", kBindAndExec, agent[0], files->resolvConf,
                                   files->hosts};
  argv.insert(argv.end(), agent.begin() + 1, agent.end());
  pid_ = spawnProcess(argv, cwd, {{out, 1}, {out, 2}, {report[1], 3}});
  close(out);
  // The parent must drop its copy of the write end, or read below would never see end of file when
  // the script exits without writing.
  close(report[1]);
  if (pid_ < 0) {
    close(report[0]);
    return Start::failed;
  }
  char code = 0;
  ssize_t n;
  // The read is retried on EINTR. It returns 0 (end of file) when unshare or a mount fails before
  // the byte is written, because every holder of the write end is then gone.
  do n = read(report[0], &code, 1);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == 1 && code == 'k') return Start::ok;
  // unshare or a mount was refused before the agent ran.
  waitExit(5000);
  return Start::namespaceRefused;
}

// Once a status is recorded, calls return false without another waitpid. The status is the exit
// code, or 128 plus the signal number, so SIGKILL gives 137.
bool AgentProcess::running() {
  if (pid_ <= 0 || exitStatus_ >= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

// Does not reap. It sends only while no exit status is recorded and reports whether kill
// succeeded.
bool AgentProcess::signal(int sig) const { return pid_ > 0 && exitStatus_ < 0 && kill(pid_, sig) == 0; }

// Polls every 2 ms. SigBlk is a hex mask in which signal n is bit n-1, so SIGTERM (15) is bit 14,
// value 0x4000. It stops early when running() finds the process ended.
bool AgentProcess::waitSubscribed(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline && running()) {
    std::string blocked = statusField(pid_, "SigBlk");
    if (!blocked.empty()) {
      unsigned long long mask = strtoull(blocked.c_str(), nullptr, 16);
      if (mask & (1ull << (SIGTERM - 1))) return true;
    }
    usleep(2000);
  }
  return false;
}

int AgentProcess::waitExit(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // running() is checked before the deadline, so an ended process yields its status even with a
  // zero time-out. -1 cannot be mistaken for a status, because statuses are never negative.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(5000);
  }
  return exitStatus_;
}

std::string AgentProcess::status(const std::string& field) const { return statusField(pid_, field); }

std::string AgentProcess::output() const { return readAll(outPath_); }

bool waitForText(const std::string& path, const std::string& needle, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The do-while reads the file at least once, even when timeoutMs is zero or negative. It rereads
  // the whole file every 5 ms.
  do {
    if (readAll(path).find(needle) != std::string::npos) return true;
    usleep(5000);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Only the message part is searched, so digits in the date prefix never match. An empty needle
    // matches every line, because find("") returns 0.
    if (logMessage(line).find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string logMessage(const std::string& line) {
  // 27 is 10 characters of date, a space, 15 of time with six fractional digits, and a trailing
  // space; shorter lines give an empty message.
  constexpr size_t kPrefix = 27;  // "2021/05/05 05:55:00.123456 "
  return line.size() >= kPrefix ? line.substr(kPrefix) : std::string();
}

int64_t logLineMicros(const std::string& line) {
  struct tm tm = {};
  long micros = 0;
  // All seven fields must parse; %6ld reads at most six digits of fraction.
  if (sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%6ld", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
             &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return -1;
  // struct tm counts years from 1900 and months from 0, so "2021/05/05" becomes year 121, month 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A value of -1 lets mktime decide whether daylight saving applies, since the prefix is read as
  // local time.
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm)) * 1000000 + micros;
}

}  // namespace qv::test

namespace qv::test {
namespace {

// The name of a DNS query in dotted form, lower case; qtype set. Empty when
// the packet is no query this stand-in understands.
std::string queryName(const uint8_t* p, size_t n, size_t& end, int& qtype) {
  // Packets shorter than the 12-byte header are rejected, and so are those with the high bit of
  // byte 2 set, which marks a response rather than a query.
  if (n < 12 || (p[2] & 0x80)) return "";
  std::string name;
  size_t i = 12;
  // Each label is a length byte and that many bytes. A length above 63 is rejected, so a
  // compressed name is not followed. For example, 1 'a' 1 'b' 0 yields "a.b".
  while (i < n && p[i] != 0) {
    size_t len = p[i++];
    if (len > 63 || i + len > n) return "";
    if (!name.empty()) name += '.';
    for (size_t k = 0; k < len; k++) name += char(tolower(p[i + k]));
    i += len;
  }
  // After the root byte there must be two type bytes and two class bytes; qtype is the big-endian
  // type.
  if (i + 5 > n) return "";
  qtype = p[i + 1] << 8 | p[i + 2];
  end = i + 5;  // past the root label, the type and the class
  return name;
}

// The answer: the query's header and question, then 127.0.0.1 for type A;
// no address (and no error) for any other type.
std::vector<uint8_t> answerFor(const uint8_t* p, size_t questionEnd, int qtype) {
  // Same id; a response with recursion as asked and available, no error;
  // one question and one answer (type A) or none.
  std::vector<uint8_t> r = {p[0], p[1], uint8_t(0x81 | (p[2] & 0x01)), 0x80, 0, 1,
                            0,    uint8_t(qtype == 1 ? 1 : 0), 0, 0, 0, 0};
  // The question is copied as received, so the name keeps the case the client sent even though
  // lookups use lower case.
  r.insert(r.end(), p + 12, p + questionEnd);
  if (qtype == 1) {
    const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    r.insert(r.end(), rr, rr + sizeof rr);
  }
  return r;
}

}  // namespace

// If the socket cannot be bound to port 53, error_ is set and fd_ becomes -1. Then ok() is false,
// no thread starts, and the destructor does nothing.
StandInResolver::StandInResolver() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.53", &addr.sin_addr);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = std::string("cannot bind 127.0.0.53:53: ") + strerror(errno);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    error_ = "pipe";
    close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

StandInResolver::~StandInResolver() {
  if (fd_ < 0) return;
  (void)!write(stopPipe_[1], "x", 1);
  thread_.join();
  close(fd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

void StandInResolver::answer(const std::string& name, std::chrono::milliseconds delay,
                             int times) {
  // Replaces any earlier entry for the name, which resets its count. times -1 answers every query;
  // times 0 stores the entry but answers none. The name must be dotted lower case, because
  // queryName lowers the names it reads.
  std::lock_guard<std::mutex> lock(mu_);
  answers_[name] = Answer{delay, times};
}

int StandInResolver::queries(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = queries_.find(name);
  // Every parsed query counts, whether or not it was answered.
  return it == queries_.end() ? 0 : it->second;
}

// Queries are handled one at a time, so a delay also holds back every query that arrives while it
// runs.
void StandInResolver::serve() {
  uint8_t buf[1500];
  for (;;) {
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // A poll error other than EINTR ends the thread, and the server then serves nothing.
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    struct sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    size_t end = 0;
    int qtype = 0;
    std::string name = queryName(buf, size_t(n), end, qtype);
    if (name.empty()) continue;
    std::chrono::milliseconds delay{-1};
    {
      std::lock_guard<std::mutex> lock(mu_);
      queries_[name]++;
      auto it = answers_.find(name);
      // A positive left counts down; a negative left stays as it is. With times 2, the first two
      // queries are answered, and the third is counted but dropped.
      if (it != answers_.end() && it->second.left != 0) {
        delay = it->second.delay;
        if (it->second.left > 0) it->second.left--;
      }
    }
    if (delay.count() < 0) continue;  // never answered
    std::this_thread::sleep_for(delay);
    std::vector<uint8_t> r = answerFor(buf, end, qtype);
    sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

namespace {

// Splits each line of the file on whitespace, so a blank line gives an empty row.
std::vector<std::vector<std::string>> tableOf(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(readAll(path));
  std::string line, field;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    while (fields >> field) row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

// Each /proc/diskstats row used needs 14 fields: major, minor, name, then counters. f[3] is reads
// completed and f[7] is writes completed. Names ending in a digit are skipped unless they match
// the mmcblkN/xvdaN pattern, so "sda1" is skipped and "mmcblk0" is kept. Devices with no reads and
// no writes are skipped too.
void addDisks(std::map<std::string, int>& m) {
  RE2 whitelist("^(mmcblk[0-9]+|xvda[0-9]+)$");
  for (const auto& f : tableOf("/proc/diskstats")) {
    if (f.size() < 14) continue;
    const std::string& name = f[2];
    bool good = RE2::PartialMatch(name, whitelist);
    if (!good && name.size() > 1 && isdigit((unsigned char)name.back())) continue;
    if (std::stoll(f[3]) < 1 && std::stoll(f[7]) < 1) continue;
    for (const char* q : {"ops.read:", "bytes.read:", "ops.write:", "bytes.write:"})
      m[std::string("sys.disk.") + q + name]++;
  }
}

void addFileSystems(std::map<std::string, int>& m, const std::string& mounts) {
  for (const auto& f : tableOf(mounts)) {
    if (f.size() < 2) continue;
    const std::string& dev = f[0];
    // A device is kept if it starts with "/dev/" and has more after it, or if it contains ":/", as
    // in "host:/export".
    bool good = (dev.size() > 5 && dev.rfind("/dev/", 0) == 0) || dev.find(":/") != std::string::npos;
    if (!good) continue;
    std::string point = f[1];
    // Mount tables write a space as "\040", so "/mnt/a\040b" is turned into "/mnt/a b" before
    // statfs.
    for (size_t at; (at = point.find("\\040")) != std::string::npos;) point.replace(at, 4, " ");
    struct statfs st;
    if (statfs(point.c_str(), &st) != 0) continue;
    for (const char* q : {"bytes.used:", "bytes.reserved:", "bytes.free:", "inodes.used:", "inodes.free:"})
      m[std::string("sys.fs.") + q + point]++;
  }
}

void addInterfaces(std::map<std::string, int>& m) {
  for (const auto& f : tableOf("/proc/net/dev")) {
    // The header lines of /proc/net/dev have fewer than 13 fields or no trailing colon; a row such
    // as "eth0: 1 2 ..." gives the name "eth0".
    if (f.size() < 13 || f[0].size() < 2 || f[0].back() != ':') continue;
    std::string name = f[0].substr(0, f[0].size() - 1);
    for (const char* q : {"rx.bytes:", "rx.packets:", "rx.errors:", "rx.drops:", "tx.bytes:",
                          "tx.packets:", "tx.errors:", "tx.drops:"})
      m[std::string("sys.net.") + q + name]++;
  }
}

void addZones(std::map<std::string, int>& m) {
  const std::string dir = "/sys/devices/virtual/thermal";
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_type == DT_DIR) names.push_back(e->d_name);
    closedir(d);
  }
  for (const auto& n : names) {
    if (n.rfind("thermal_zone", 0) != 0) continue;
    std::string text = readAll(dir + "/" + n + "/temp");
    char* end = nullptr;
    strtod(text.c_str(), &end);
    // A zone is kept only if its temp file starts with a number.
    if (text.empty() || end == text.c_str()) continue;
    // substr(8) drops "thermal_", so "thermal_zone0" yields "sys.hw.temp:zone0".
    m["sys.hw.temp:" + n.substr(8)]++;
  }
}

void addMemory(std::map<std::string, int>& m) {
  std::map<std::string, long long> kb;
  for (const auto& f : tableOf("/proc/meminfo"))
    if (f.size() == 3 && f[2] == "kB") kb[f[0]] = std::stoll(f[1]);
  // sys.mem.used is always expected. Free, buffers and cached are expected only when their kB line
  // exists, and swap use only when both swap lines exist and are not both zero.
  m["sys.mem.used"]++;
  const std::pair<const char*, const char*> kLines[] = {
      {"MemFree:", "sys.mem.free"}, {"Buffers:", "sys.mem.buffers"}, {"Cached:", "sys.mem.cached"}};
  for (auto [line, metric] : kLines)
    if (kb.count(line)) m[metric]++;
  if (kb.count("SwapTotal:") && kb.count("SwapFree:") && (kb["SwapTotal:"] || kb["SwapFree:"]))
    m["sys.mem.swap.used"]++;
}

void addCpu(std::map<std::string, int>& m) {
  for (const auto& f : tableOf("/proc/stat")) {
    // Only the aggregate "cpu" row counts; per-CPU rows such as "cpu0" fail the equality test.
    if (f.empty() || f[0] != "cpu") continue;
    // Five fields are the name plus user, nice, system and idle. Nine fields reach through steal,
    // which adds iowait, steal and other.
    if (f.size() >= 5)
      for (const char* c : {"user", "sys", "idle"}) m[std::string("sys.cpu.") + c]++;
    if (f.size() >= 9)
      for (const char* c : {"iowait", "steal", "other"}) m[std::string("sys.cpu.") + c]++;
  }
}

}  // namespace

// Each value is how many times a name is expected per pass. Names for disks, file systems,
// interfaces and zones carry the device, mount point, interface or zone.
std::map<std::string, int> expectedHostMetrics(const std::string& mounts) {
  std::map<std::string, int> m;
  addMemory(m);
  m["sys.os.loadavg"]++;
  addCpu(m);
  for (const char* c : {"running", "sleeping", "diskwait", "zombie", "other"})
    m[std::string("sys.os.procs.") + c]++;
  for (const char* c : {"listening", "starting", "established", "ending"})
    m[std::string("sys.net.tcp.") + c]++;
  addDisks(m);
  addFileSystems(m, mounts);
  addInterfaces(m);
  addZones(m);
  return m;
}

}  // namespace qv::test
