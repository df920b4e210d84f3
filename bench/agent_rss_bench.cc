// Resident memory of the running agent with the access-log task configured:
// starts the real binary (foreground, reportinterval=20, a real UDP receiver,
// an access log with lines in its last minutes), waits for its first host
// pass, and reads /proc/<pid>/status. Target: VmRSS below 4 MB.
//
// The agent binary is found beside the build's bench folder, or named by the
// environment variable QV_AGENT_BINARY.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string agentBinary() {
  if (const char* env = getenv("QV_AGENT_BINARY")) return env;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quorvex-agent").string();
}

std::string accessLogLines() {
  time_t minute = time(nullptr) / 60 * 60;
  std::string text;
  for (time_t t = minute - 120; t < minute + 60; t += 2) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &tm);
    text += "10.0.0." + std::to_string(t % 50) + " - - [" + stamp +
            "] \"GET /index.html HTTP/1.1\" 200 5120 \"-\" \"bench\"\n";
  }
  return text;
}

// One agent for the whole run, stopped with SIGTERM at exit.
class RunningAgent {
 public:
  RunningAgent() {
    char tmpl[] = "/tmp/qvbench.XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/usr/sbin");
    fs::create_directories(root_ + "/etc/quorvex");
    std::ofstream(root_ + "/access.log") << accessLogLines();
    int port = bindReceiver();
    std::ofstream(root_ + "/etc/quorvex/agent.cfg")
        << "server = 127.0.0.1\nport.agent-metrics = " << port
        << "\nreportinterval = 20\nname = rss-bench\naccess_logs:web = " << root_ << "/access.log\n";
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir((root_ + "/usr/sbin").c_str()) != 0) _exit(127);
      std::string bin = agentBinary();
      execl(bin.c_str(), bin.c_str(), "-f", nullptr);
      _exit(127);
    }
    passSeen_ = waitForHostPass();
  }
  ~RunningAgent() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool passSeen() const { return passSeen_; }

  // A "<field>: <n> kB" (or plain count) line of /proc/<pid>/status.
  double status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return atof(line.c_str() + field.size() + 1);
    return -1;
  }

 private:
  int bindReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // The first "sys." sample, then silence: the first host pass has ended.
  bool waitForHostPass() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    bool hostSample = false;
    unsigned char buf[600];
    while (std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, hostSample ? 1000 : 100) <= 0) {
        if (hostSample) return true;
        continue;
      }
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 3 && size_t(n) > 3u + buf[1]) {
        std::string metric(reinterpret_cast<char*>(buf) + 3 + buf[1], buf[2 + buf[1]]);
        if (metric.rfind("sys.", 0) == 0) hostSample = true;
      }
    }
    return false;
  }

  std::string root_;
  int fd_ = -1;
  pid_t pid_ = -1;
  bool passSeen_ = false;
};

void BM_AgentResidentMemory(benchmark::State& state) {
  static RunningAgent agent;
  if (!agent.passSeen()) {
    state.SkipWithError("the agent sent no host pass within 25 s");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(agent.status("VmRSS"));
  state.counters["VmRSS_kB"] = agent.status("VmRSS");
  state.counters["RssAnon_kB"] = agent.status("RssAnon");
  state.counters["RssFile_kB"] = agent.status("RssFile");
  state.counters["VmHWM_kB"] = agent.status("VmHWM");
  state.counters["Threads"] = agent.status("Threads");
  state.counters["target_kB"] = 4096;
}
BENCHMARK(BM_AgentResidentMemory)->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace
