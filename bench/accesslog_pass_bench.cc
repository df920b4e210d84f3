// One access-log pass (Init, Update, Finish) over a generated combined-format
// log of a busy web server: every line inside the window, and a log whose
// window is its last tenth so that the early stop shows. The same pass with
// RE2 doing the matching is the yardstick for the hand-written matcher.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "accesslog/httpd_metrics.h"
#include "accesslog/line_parser.h"
#include "accesslog/tac.h"
#include "base/log.h"
#include "runtime/sender.h"
#include "runtime/settings.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kLines = 1'000'000;
constexpr int kHosts = 5000;
const Time kWindowStart = Time(1620194100s);  // 2021-05-05 05:55:00 UTC

const char* const kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/90.0.4430.93 "
    "Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 14_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/14.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (X11; Linux x86_64; rv:88.0) Gecko/20100101 Firefox/88.0",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "curl/7.74.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/14.1 Safari/605.1.15 - \\\"quoted\\\" - [brackets]",
    "-",
    "Python-urllib/3.9",
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; caf\xe9 \xfc\xff)",  // Latin-1 bytes
};
const char* const kPaths[] = {
    "/", "/index.html", "/static/app.min.js", "/static/css/site.css?v=20210505", "/api/v1/items?page=2&sort=-date",
    "/images/logo-large.png", "/wp-login.php", "/search?q=red+shoes&lang=en", "/favicon.ico", "/blog/2021/05/hello-world",
};
const char* const kReferrers[] = {
    "-", "https://www.example.com/", "https://www.google.com/search?q=example", "https://shop.example.com/cart",
};

// A realistic line at the given UTC second, written at +0200 like a server in
// central Europe. One in a hundred lines is unusual: not in the combined
// format, or with a 304 and no byte count.
std::string makeLine(std::mt19937_64& rng, int64_t unixSecond) {
  time_t local = time_t(unixSecond + 7200);
  struct tm tm;
  gmtime_r(&local, &tm);
  char when[40];
  strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0200", &tm);
  uint64_t r = rng();
  // A few hosts send most requests.
  int host = int((r % kHosts) * ((r >> 13) % kHosts) / kHosts);
  char hostText[48];
  if (host % 10 == 9) snprintf(hostText, sizeof hostText, "2001:db8::%x:%x", host, host * 7);
  else snprintf(hostText, sizeof hostText, "%d.%d.%d.%d", 10 + host % 200, host / 200 % 256, host % 256, 1 + host % 254);
  static const int kStatuses[] = {200, 200, 200, 200, 200, 200, 200, 304, 301, 404, 500, 206, 200, 302, 403, 101};
  int status = kStatuses[(r >> 20) % 16];
  char bytes[24];
  if (status == 304 && (r >> 24) % 2) snprintf(bytes, sizeof bytes, "-");
  else snprintf(bytes, sizeof bytes, "%llu", (unsigned long long)((r >> 28) % 200000));
  const char* method = (r >> 40) % 10 == 0 ? "POST" : (r >> 40) % 37 == 1 ? "HEAD" : "GET";
  char out[1024];
  switch ((r >> 48) % 100) {
    case 0:  // common log format: never counted
      snprintf(out, sizeof out, "%s - - [%s] \"%s %s HTTP/1.1\" %d %s\n", hostText, when, method,
               kPaths[(r >> 32) % 10], status, bytes);
      return out;
    case 1:
      return "garbage \xc3\x28 not a log line\n";
    default:
      snprintf(out, sizeof out, "%s - %s [%s] \"%s %s HTTP/%s\" %d %s \"%s\" \"%s\"\n", hostText,
               (r >> 56) % 50 ? "-" : "alice", when, method, kPaths[(r >> 32) % 10],
               (r >> 36) % 3 ? "1.1" : "2.0", status, bytes, kReferrers[(r >> 44) % 4],
               kAgents[(r >> 52) % 9]);
      return out;
  }
}

struct GeneratedLog {
  std::string path;
  int64_t bytes = 0;
  Time start, end;  // the window of the pass
};

// kLines lines in time order over the given number of minutes; the window is
// the last of them.
GeneratedLog describe(const std::string& dir, const char* name) {
  GeneratedLog log;
  log.path = dir + "/" + name;
  log.start = kWindowStart;
  log.end = kWindowStart + 60s;
  return log;
}

void generate(const GeneratedLog& log, int minutes) {
  int64_t first = int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                              kWindowStart.time_since_epoch()).count()) - 60 * (minutes - 1);
  std::mt19937_64 rng(42);
  std::ofstream out(log.path, std::ios::binary);
  for (int64_t i = 0; i < kLines; i++) out << makeLine(rng, first + i * 60 * minutes / kLines);
}

struct Logs {
  std::string dir;
  GeneratedLog allInWindow, lastTenth;
  Logs() {
    char tmpl[] = "/tmp/qvbench.XXXXXX";
    dir = mkdtemp(tmpl);
    allInWindow = describe(dir, "all.log");
    lastTenth = describe(dir, "tenth.log");
    // Written by a child, so that the memory it takes is not already
    // resident in the process that measures the pass.
    pid_t pid = fork();
    if (pid <= 0) {
      generate(allInWindow, 1);
      generate(lastTenth, 10);
      if (pid == 0) _exit(0);
    } else {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    allInWindow.bytes = int64_t(std::filesystem::file_size(allInWindow.path));
    lastTenth.bytes = int64_t(std::filesystem::file_size(lastTenth.path));
    // Samples go to the discard port of this host; nothing is logged.
    sender.Host = "127.0.0.1";
    agentMetricsPort = 9;
    setLogSink([](std::string_view) {});
  }
  ~Logs() { std::filesystem::remove_all(dir); }
};

const Logs& logs() {
  static Logs l;
  return l;
}

// Peak resident memory above the level at the start, in KiB: the kernel's
// high-water mark is reset first where it allows it.
class PeakRss {
 public:
  PeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = read("VmRSS:");
  }
  double growthKiB() const { return double(read("VmHWM:") - base_); }

 private:
  static long read(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string k;
    long v = 0;
    while (in >> k) {
      if (k == key) {
        in >> v;
        return v;
      }
      in.ignore(1 << 20, '\n');
    }
    return 0;
  }
  long base_ = 0;
};

void report(benchmark::State& state, const GeneratedLog& log, int64_t linesRead, const HttpdMetrics& m,
            const PeakRss& rss) {
  state.counters["lines_per_second"] =
      benchmark::Counter(double(linesRead), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * log.bytes * linesRead / kLines);
  state.counters["lines_read"] = double(linesRead);
  state.counters["counted"] = double(m.EntryCount);
  state.counters["distinct_hosts"] = double(m.RemoteIps.size());
  state.counters["peak_rss_growth_KiB"] = rss.growthKiB();
}

void pass(benchmark::State& state, const GeneratedLog& log, int64_t linesRead) {
  HttpdMetrics m;
  PeakRss rss;
  for (auto _ : state) {
    m.Init("bench", log.start, log.end);
    m.Update(log.path);
    benchmark::DoNotOptimize(m.Finish(log.start));
  }
  report(state, log, linesRead, m, rss);
}

void BM_PassAllInWindow(benchmark::State& state) { pass(state, logs().allInWindow, kLines); }

// Only the last tenth (and the one line that stops the scan) is read.
void BM_PassLastTenth(benchmark::State& state) { pass(state, logs().lastTenth, kLines / 10 + 1); }

// The same pass with RE2 as the matcher.
void BM_PassAllInWindowRe2(benchmark::State& state) {
  const GeneratedLog& log = logs().allInWindow;
  HttpdMetrics m;
  PeakRss rss;
  for (auto _ : state) {
    m.Init("bench", log.start, log.end);
    Window window = Window::of(log.start, log.end);
    TimeCache cache;
    Error err = Tac(log.path.c_str(), [&](std::string_view line) {
      std::optional<AccessLogFields> f = matchAccessLogRegex(line);
      if (!f) return true;
      ParsedLine r = parseFields(*f, window, cache);
      if (r.counted) m.updateOne(r.remoteHost, r.status, r.bytes);
      return !r.stop;
    });
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(m.Finish(log.start));
  }
  report(state, log, kLines, m, rss);
}

// The floor: reading the file backwards and finding its lines.
void BM_TacOnly(benchmark::State& state) {
  const GeneratedLog& log = logs().allInWindow;
  int64_t n = 0;
  for (auto _ : state) {
    n = 0;
    Error err = Tac(log.path.c_str(), [&](std::string_view) { return ++n > 0; });
    if (err) state.SkipWithError(err.text().c_str());
  }
  state.counters["lines_per_second"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * log.bytes);
}

// Matching and the window test alone, over lines already in memory.
void BM_ParseLineInMemory(benchmark::State& state) {
  const GeneratedLog& log = logs().allInWindow;
  std::ifstream in(log.path, std::ios::binary);
  std::string text(size_t(std::min<int64_t>(log.bytes, 20 << 20)), '\0');
  in.read(text.data(), std::streamsize(text.size()));
  std::vector<std::string_view> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(std::string_view(text).substr(at, nl + 1 - at));
  Window window = Window::of(log.start, log.end);
  TimeCache cache;
  int64_t counted = 0;
  for (auto _ : state) {
    for (std::string_view line : lines) counted += parseLine(line, window, cache).counted;
  }
  benchmark::DoNotOptimize(counted);
  state.counters["lines_per_second"] =
      benchmark::Counter(double(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_PassAllInWindow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PassLastTenth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PassAllInWindowRe2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TacOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseLineInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
