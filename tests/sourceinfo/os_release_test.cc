#include "sourceinfo/os_release.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The processes whose parent is this one, zombies included.
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so start after ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) out.push_back(pid_t(pid));
  }
  closedir(d);
  return out;
}

// True once pid is gone or only a zombie (of whoever adopted it).
bool endedWithin(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    if (line.substr(line.rfind(')') + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A fixture root for the release files and a folder put first on PATH that
// may hold a stand-in lsb_release. PATH is restored afterwards, and no child
// may be left behind by a test.
class OsRelease : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    bin_ = root_.mkdir("bin");
    setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
    paths_ = SystemPaths::under(root_.path());
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
  }

  // Writes bin/lsb_release as a shell script with the given body.
  void standIn(const std::string& body, mode_t mode = 0755) {
    std::string file = root_.write("bin/lsb_release", "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
  }
  // No lsb_release anywhere on the search path.
  void noTool() { setenv("PATH", bin_.c_str(), 1); }

  TempDir root_;
  std::string bin_;
  SystemPaths paths_;

 private:
  std::string oldPath_;
};

constexpr const char* kRedhat = "Example Linux release 8.3 (Core)\n";
constexpr const char* kIssue = "Example GNU/Linux 12 \\n \\l\n\n";
constexpr const char* kDir = "<dir>";  // the release file is a folder

struct Case {
  const char* name;
  const char* script;  // body of the stand-in; nullptr: none on the path
  const char* redhat;  // content of etc/redhat-release; nullptr: absent
  const char* issue;   // content of etc/issue; nullptr: absent
  const char* want;
};

const Case kCases[] = {
    // The tool's text; the release files are not read after a status of 0.
    {"label_and_tab", "printf 'Description:\\tExample OS 20.04 LTS\\n'", kRedhat, kIssue,
     "Linux, Example OS 20.04 LTS"},
    {"label_and_blank", "printf 'Description: Example OS\\n'", kRedhat, kIssue,
     "Linux, Example OS"},
    {"label_only", "printf 'Description:'", kRedhat, kIssue, ""},
    {"label_and_line_feed", "printf 'Description:\\n'", kRedhat, kIssue, ""},
    {"white_space_only", "printf ' \\t\\r\\n'", kRedhat, kIssue, ""},
    {"no_output", "exit 0", kRedhat, kIssue, ""},
    {"without_label", "echo 'Example release 33'", kRedhat, kIssue, "Linux, Example release 33"},
    {"unicode_space_trimmed", "printf 'Description:\\tExample OS\\342\\200\\203\\n'", kRedhat,
     kIssue, "Linux, Example OS"},
    {"single_argument_d",
     "[ $# = 1 ] && [ \"$1\" = -d ] || exit 3\nprintf 'Description:\\tArgs ok\\n'", kRedhat,
     kIssue, "Linux, Args ok"},
    // Any other end falls back to the release files.
    {"status_1", "printf 'Description:\\tExample OS\\n'; exit 1", kRedhat, kIssue,
     "Linux, Example Linux release 8.3 (Core)"},
    {"killed_by_signal", "printf 'Description:\\tExample OS\\n'; kill -9 $$", kRedhat, kIssue,
     "Linux, Example Linux release 8.3 (Core)"},
    {"missing_tool", nullptr, kRedhat, kIssue, "Linux, Example Linux release 8.3 (Core)"},
    {"redhat_empty", nullptr, "", kIssue, "Linux, "},
    {"redhat_trimmed", nullptr, "\t Example Linux 9 \r\n\n", kIssue, "Linux, Example Linux 9"},
    {"redhat_unreadable", nullptr, kDir, kIssue, "Linux, Example GNU/Linux 12 \\n \\l"},
    {"issue_escapes_kept", nullptr, nullptr, kIssue, "Linux, Example GNU/Linux 12 \\n \\l"},
    {"issue_first_line_trimmed", nullptr, nullptr, "  Example 12 \\r \t\nsecond line\n",
     "Linux, Example 12 \\r"},
    {"issue_without_line_feed_untrimmed", nullptr, nullptr, "  Example 12 \\l  ",
     "Linux,   Example 12 \\l  "},
    {"issue_empty", nullptr, nullptr, "", "Linux, "},
    {"nothing_at_all", nullptr, nullptr, nullptr, ""},
    {"issue_unreadable", nullptr, nullptr, kDir, ""},
};

class OsReleaseCases : public OsRelease, public testing::WithParamInterface<Case> {};

TEST_P(OsReleaseCases, GivesOperatingSystem) {
  const Case& c = GetParam();
  if (c.script) {
    standIn(c.script);
  } else {
    noTool();
  }
  for (auto [rel, content] : {std::pair{"etc/redhat-release", c.redhat}, {"etc/issue", c.issue}}) {
    if (!content) continue;
    if (std::string(content) == kDir) {
      root_.mkdir(rel);
    } else {
      root_.write(rel, content);
    }
  }
  EXPECT_EQ(osDescription(paths_), c.want);
}

INSTANTIATE_TEST_SUITE_P(All, OsReleaseCases, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(OsRelease, ToolThatCannotBeStartedFallsBack) {
  standIn("printf 'Description:\\tExample OS\\n'", 0644);
  noTool();  // the search would go on to the next folder of PATH
  root_.write("etc/redhat-release", kRedhat);
  std::string out = "stale";
  EXPECT_FALSE(runReleaseTool(ReleaseTool{}, out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(osDescription(paths_), "Linux, Example Linux release 8.3 (Core)");
}

TEST_F(OsRelease, CommandWithSlashIsNotLookedUp) {
  standIn("printf 'Description:\\tBy path\\n'");
  noTool();
  ReleaseTool tool;
  tool.command = bin_ + "/lsb_release";
  std::string out;
  ASSERT_TRUE(runReleaseTool(tool, out));
  EXPECT_EQ(out, "Description:\tBy path\n");
}

TEST_F(OsRelease, OutputBeyondCapFails) {
  standIn("exec /usr/bin/head -c 1048577 /dev/zero");
  std::string out;
  EXPECT_FALSE(runReleaseTool(ReleaseTool{}, out));
  EXPECT_EQ(out, "");
}

// A tool that never ends, whether it keeps its output open (and has started
// a process of its own that holds it too) or has closed it: the run ends at
// the limit, the whole group is killed and the child reaped.
struct HangCase {
  const char* name;
  const char* script;
};
const HangCase kHangCases[] = {
    {"output_open", "/usr/bin/sleep 1000 &\necho $! > \"$0.pid\"\nwait"},
    {"output_closed", "/usr/bin/sleep 1000 >/dev/null &\necho $! > \"$0.pid\"\nexec >&-\nwait"},
};

class OsReleaseHang : public OsRelease, public testing::WithParamInterface<HangCase> {};

TEST_P(OsReleaseHang, KilledAtLimitAndReaped) {
  standIn(GetParam().script);
  root_.write("etc/redhat-release", kRedhat);
  ReleaseTool tool;
  tool.limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  std::string os = osDescription(paths_, tool);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(os, "Linux, Example Linux release 8.3 (Core)");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  // The stand-in is reaped (checked after every test) and what it started is
  // killed with it.
  std::string pidText = readAll(bin_ + "/lsb_release.pid");
  pid_t sleeper = pid_t(std::stol(pidText));
  bool ended = endedWithin(sleeper, 10s);
  EXPECT_TRUE(ended) << "sleep " << sleeper << " still runs";
  if (!ended) kill(sleeper, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(All, OsReleaseHang, testing::ValuesIn(kHangCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The agent's main task blocks every signal, and a program may ignore some
// or leave descriptors open without close-on-exec: none of it reaches the
// tool.
TEST_F(OsRelease, ChildGetsCleanSignalsAndOnlyItsOwnDescriptors) {
  standIn(
      // Read by the shell itself: it blocks signals while it forks.
      "while read -r key value; do case $key in SigBlk:|SigIgn:)\n"
      "  printf '%s\\t%s\\n' \"$key\" \"$value\";; esac; done < /proc/$$/status\n"
      "/usr/bin/find /proc/$$/fd/ -mindepth 1 -printf 'fd %f %l\\n'");
  std::string marker = root_.write("marker", "x");
  int leaky = open(marker.c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaky, 0);
  sigset_t all, old;
  sigfillset(&all);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, &old), 0);
  struct sigaction ignore = {}, oldTerm = {}, oldHup = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &oldTerm);
  sigaction(SIGHUP, &ignore, &oldHup);

  std::string out;
  bool ok = runReleaseTool(ReleaseTool{}, out);

  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaky);

  ASSERT_TRUE(ok) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  // The C library's spawn leaves its two internal signals (32 and 33)
  // ignored and gives no way to reset them; every other one is default.
  size_t ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << out;
  uint64_t ignored = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~uint64_t(0x180000000), 0u) << out;
  EXPECT_NE(out.find("fd 0 /dev/null\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fd 1 pipe:["), std::string::npos) << out;
  EXPECT_NE(out.find("fd 2 /dev/null\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(marker), std::string::npos) << out;
  // Beyond 0 to 2, the shell holds only its script.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fd ", 0) != 0) continue;
    if (line.rfind("fd 0 ", 0) == 0 || line.rfind("fd 1 ", 0) == 0 || line.rfind("fd 2 ", 0) == 0)
      continue;
    EXPECT_NE(line.find(bin_ + "/lsb_release"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qv::test
