/*
 * Prepares the process before the scheduler runs: the clock rate, optional detaching, command-line
 * flags, the log file, the configuration and a seeded random generator. initAgent fixes the order
 * of these steps. Flags come first, so a version request exits before any log file is made. The
 * log is opened next, then the configuration is read, then the name suffix is applied and the
 * generator is seeded. sayAndExit is the fatal path: it logs the message, echoes it to standard
 * error and exits with status 3.
 */
#include "runtime/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "runtime/config_keys.h"
#include "runtime/flags.h"
#include "base/log.h"
#include "runtime/paths.h"
#include "runtime/settings.h"

namespace qv {
namespace {

// Until initAgent reseeds it from the clock, the generator has its default seed, so any
// randomBelow call made earlier gives the same sequence on every run.
std::mt19937_64& rng() {
  static std::mt19937_64 gen;
  return gen;
}

// mkdir -p with the given mode for every folder it makes.
void makeDirs(const std::string& path, mode_t mode) {
  // Tries each prefix ending before a '/' and then the whole path. For example, "a/b" tries "a"
  // and then "a/b". Any error other than EEXIST stops the walk silently, and opening the log file
  // then reports the failure.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return;
    }
  }
}

}  // namespace

uint64_t GetUserHZ() { return uint64_t(sysconf(_SC_CLK_TCK)); }

// secondsPerTick is the inverse of the tick rate; for example, 100 ticks per second gives 0.01 s.
void initGlobals() {
  // The seen-sets are empty program-level sets from the start, and the
  // access-log pattern is compiled by its own module on first use.
  secondsPerTick = 1.0 / double(GetUserHZ());
}

bool daemonize() {
  pid_t pid = fork();
  if (pid < 0) return false;
  // The parent leaves with _exit, so its exit handlers and stdio buffers do not run a second time.
  if (pid > 0) _exit(0);
  if (setsid() < 0) _exit(1);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) _exit(1);
  for (int fd = 0; fd <= 2; fd++)
    if (dup2(null, fd) < 0) _exit(1);
  // If open returned 0, 1 or 2, that descriptor is now a standard stream, so it is kept open.
  if (null > 2) close(null);
  umask(0);
  if (chdir("/") != 0) _exit(1);
  return true;
}

void initLog(const std::string& suffix) {
  // Explicit modes: the daemon's umask is 0, and the log must never become
  // group- or world-writable.
  makeDirs(kLogDir, 0755);
  // For example, the suffix "-t" gives "../../var/log/quorvex/quorvex-agent-t.log", a path
  // relative to the working directory.
  std::string path = std::string(kLogDir) + "/quorvex-agent" + suffix + ".log";
  if (Error err = openLogFile(path)) {
    // The log is not open, so standard output is the only place this message can go.
    printf("quorvex-agent: cannot open log file \"%s\": %s\n", path.c_str(), err.text().c_str());
    fflush(stdout);
    exit(1);
  }
  logLine("--8<-----------------------------------------------------");
  logf("Quorvex agent v%s starting: pid=%d, uid=%d", agentVersion, int(getpid()), int(getuid()));
}

void sayAndExit(const std::string& message) {
  logLine(message);
  std::string line = "quorvex-agent: " + message + "\n";  // whole, NUL bytes included
  fwrite(line.data(), 1, line.size(), stderr);
  exit(3);
}

void initAgent(const std::string& stamp, const std::vector<std::string>& args,
               const std::string& program) {
  std::string suffix;
  bool version = false, versionLong = false, foreground = false;
  FlagSet flags(program);
  flags.defineString("suffix", &suffix, "hostname suffix for testing");
  flags.defineBool("v", &version, "version");
  flags.defineBool("f", &foreground, "run in foreground");
  flags.defineBool("version", &versionLong, "version");
  flags.parseOrExit(args);

  // Either -v or -version prints the banner and exits 0 before any log file is made.
  if (version || versionLong) {
    printf("Quorvex server monitoring agent * %s * \n", stamp.c_str());
    exit(0);
  }
  initLog(suffix);
  readConfigFile();
  // The suffix is applied after readConfigFile, so it extends the configured name; for example,
  // "web" with "-2" gives "web-2".
  if (!suffix.empty()) {
    agentName += suffix;
    logf("updating agent name to [%s]", agentName.c_str());
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Seeded from wall-clock nanoseconds, so separate runs draw different numbers.
  rng().seed(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

int64_t randomBelow(int64_t n) {
  // n must be at least 1; for example, n = 10 gives values from 0 to 9.
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(rng());
}

}  // namespace qv
