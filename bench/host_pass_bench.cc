// The cost of one host pass on this machine, next to the floor of the same
// work done with bare system calls: the same files read with open/read/close,
// /proc listed and every process's stat file read, one statfs per reported
// mount point, and as many datagrams as the pass sends, each on a fresh
// socket. Also: does memory, the thread count or the open descriptors grow
// over 1,000 passes back to back.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host_pass.h"
#include "host/mounts.h"
#include "runtime/paths.h"
#include "runtime/sender.h"
#include "runtime/settings.h"

namespace {

// A UDP receiver on 127.0.0.1 that only counts what arrives.
class Sink {
 public:
  // Binds to loopback with port zero, so the kernel picks a free port; getsockname then reads that
  // port back into addr_, which setUpAgent and the floor both send to.
  Sink() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    // An 8 MiB receive buffer (8 << 20 bytes), so that the datagrams of a whole pass can wait in
    // the queue until drain is called.
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    socklen_t len = sizeof addr_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  // Datagrams waiting now, all taken.
  size_t drain() {
    char buf[2048];
    size_t n = 0;
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) n++;
    return n;
  }
  const sockaddr_in& addr() const { return addr_; }

 private:
  int fd_ = -1;
  sockaddr_in addr_ = {};
};

// One sink for the process, shared by the floor and the real pass so that both send to the same
// port.
Sink& sink() {
  static Sink s;
  return s;
}

// Runs its body only on the first call; points the agent's sender at the sink's port and sets
// secondsPerTick from the clock tick rate, e.g. 100 ticks per second gives 0.01.
void setUpAgent() {
  static bool done = false;
  if (done) return;
  done = true;
  qv::sender.Host = "127.0.0.1";
  qv::agentMetricsPort = ntohs(sink().addr().sin_port);
  qv::agentName = "bench-agent";
  qv::diskWhitelist = std::make_unique<RE2>("^(mmcblk[0-9]+|xvda[0-9]+)$");
  qv::secondsPerTick = 1.0 / double(sysconf(_SC_CLK_TCK));
  qv::debugMode = false;
}

// CPU time of all the process's threads in microseconds: 2 s and 500,000 ns give 2,000,500.
double processCpuMicros() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// True only for a non-empty all-digit name: "1234" passes, "self" and "" do not.
bool isPid(const char* name) {
  if (!*name) return false;
  for (; *name; name++)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// What the floor does, fixed once from this machine's files.
struct Floor {
  std::vector<std::string> files;   // read whole
  std::vector<std::string> mounts;  // statfs once each
  std::string thermalDir;           // listed when present
  size_t datagrams = 0;
  size_t processes = 0;
  char packet[64] = {};

  // Reads to end of file into one static buffer whose contents are discarded; a file that will not
  // open is skipped silently.
  static void readBare(const char* path) {
    static char buf[1 << 16];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }

  // Same work as the plan records: whole files, each process's stat, the thermal listing, statfs
  // per mount, then one fresh socket per datagram the pass sends.
  void run() const {
    for (const std::string& f : files) readBare(f.c_str());
    DIR* d = opendir("/proc");
    char path[300];
    while (struct dirent* e = readdir(d)) {
      if (e->d_type != DT_DIR || !isPid(e->d_name)) continue;
      snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
      readBare(path);
    }
    closedir(d);
    if (DIR* t = opendir(thermalDir.c_str())) {
      while (readdir(t)) {
      }
      closedir(t);
    }
    struct statfs st;
    for (const std::string& m : mounts) statfs(m.c_str(), &st);
    const sockaddr_in& to = sink().addr();
    for (size_t i = 0; i < datagrams; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      send(fd, packet, sizeof packet, MSG_NOSIGNAL);
      close(fd);
    }
  }
};

// Built on first use: after setUpAgent it records the files, mounts and process count, then runs
// one real pass and takes the number of datagrams the sink received as the floor's send count.
const Floor& floorPlan() {
  static Floor f = [] {
    setUpAgent();
    Floor f;
    const std::string proc = qv::systemPaths().proc;
    for (const char* rel : {"/meminfo", "/diskstats", "/stat", "/loadavg", "/net/dev", "/net/tcp",
                            "/net/tcp6"})
      f.files.push_back(proc + rel);
    f.files.push_back(qv::systemPaths().mtab);
    f.thermalDir = qv::systemPaths().thermal;
    if (DIR* t = opendir(f.thermalDir.c_str())) {
      while (struct dirent* e = readdir(t))
        if (strncmp(e->d_name, "thermal_zone", 12) == 0)
          f.files.push_back(f.thermalDir + "/" + e->d_name + "/temp");
      closedir(t);
    }
    f.mounts = qv::getGoodFSes();
    DIR* d = opendir("/proc");
    while (struct dirent* e = readdir(d)) f.processes += e->d_type == DT_DIR && isPid(e->d_name);
    closedir(d);
    // Empties the queue first so that only the datagrams of the next pass are counted.
    sink().drain();
    qv::report_all();
    f.datagrams = sink().drain();
    return f;
  }();
  return f;
}

// Both in one loop, alternating, so that they meet the same machine state.
void BM_HostPassVsFloor(benchmark::State& state) {
  const Floor& floor = floorPlan();
  double passUs = 0, floorUs = 0;
  for (auto _ : state) {
    double t0 = processCpuMicros();
    floor.run();
    double t1 = processCpuMicros();
    qv::report_all();
    double t2 = processCpuMicros();
    // The drain is outside the timing, so neither side is charged for receiving.
    state.PauseTiming();
    sink().drain();
    state.ResumeTiming();
    floorUs += t1 - t0;
    passUs += t2 - t1;
  }
  double n = double(state.iterations());
  state.counters["pass_cpu_us"] = passUs / n;
  state.counters["floor_cpu_us"] = floorUs / n;
  // Ratio of the totals: 3,000 µs of pass against 1,000 µs of floor gives 3.
  state.counters["ratio"] = passUs / floorUs;
  state.counters["processes"] = double(floor.processes);
  state.counters["samples"] = double(floor.datagrams);
}
BENCHMARK(BM_HostPassVsFloor)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ReportAll(benchmark::State& state) {
  floorPlan();
  size_t samples = 0;
  for (auto _ : state) {
    qv::report_all();
    state.PauseTiming();
    // Only the count of the last iteration is kept.
    samples = sink().drain();
    state.ResumeTiming();
  }
  state.counters["samples"] = double(samples);
}
BENCHMARK(BM_ReportAll)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_SyscallFloor(benchmark::State& state) {
  const Floor& floor = floorPlan();
  for (auto _ : state) {
    floor.run();
    state.PauseTiming();
    sink().drain();
    state.ResumeTiming();
  }
  state.counters["datagrams"] = double(floor.datagrams);
}
BENCHMARK(BM_SyscallFloor)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A figure of /proc/self/status ("VmRSS:", "Threads:").
long selfStatus(const char* key) {
  // Returns -1 when the key is absent or the file does not open; a later matching line overwrites
  // an earlier one, and strtol skips the spaces after the key.
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long v = -1;
  size_t n = strlen(key);
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, key, n) == 0) v = strtol(line + n, nullptr, 10);
  if (f) fclose(f);
  return v;
}

// Counts the entries of /proc/self/fd, skipping names that begin with a dot, to give the number of
// open descriptors.
long openFds() {
  long n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the listing's own descriptor
}

void BM_ThousandPasses(benchmark::State& state) {
  floorPlan();
  // Twenty passes run before the baselines are read, so that the growth figures cover only the
  // thousand passes that follow.
  for (int i = 0; i < 20; i++) {
    qv::report_all();
    sink().drain();
  }
  long rss0 = selfStatus("VmRSS:"), threads0 = selfStatus("Threads:"), fds0 = openFds();
  for (auto _ : state) {
    for (int i = 0; i < 1000; i++) {
      qv::report_all();
      sink().drain();
    }
  }
  state.counters["rss_kb_before"] = double(rss0);
  state.counters["rss_kb_growth"] = double(selfStatus("VmRSS:") - rss0);
  state.counters["threads_before"] = double(threads0);
  state.counters["threads_growth"] = double(selfStatus("Threads:") - threads0);
  state.counters["fds_before"] = double(fds0);
  state.counters["fds_growth"] = double(openFds() - fds0);
}
// One iteration only: its thousand passes run once and the growth counters compare their end with
// the baselines.
BENCHMARK(BM_ThousandPasses)->Iterations(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
