/*
 * Tests process counting. parseProcState maps a stat line to a class by the state letter after the
 * command name. procProc walks the numbered directories under proc in the fixture root, reads each
 * stat file and sends one total per class: running, sleeping, disk wait, zombie and other.
 */
#include "host/proc.h"

#include <unistd.h>

#include "host_fixture.h"

namespace qv::test {
namespace {

struct StateCase {
  const char* name;
  const char* line;
  int64_t want;
};

// R gives 0, S 1, D 2, Z 3, and T or W 4; any other letter, such as I, t or x, gives -1. The
// letter is taken after the last close parenthesis, so "(x) Z (y) S" yields S. Without parentheses
// the third field is used, and too few fields give -1.
const StateCase kStateCases[] = {
    {"running", "1 (init) R 0 1 1", 0},
    {"sleeping", "1 (init) S 0 1 1", 1},
    {"disk_wait", "1 (init) D 0 1 1", 2},
    {"zombie", "1 (init) Z 0 1 1", 3},
    {"stopped", "1 (init) T 0 1 1", 4},
    {"paging", "1 (init) W 0 1 1", 4},
    {"idle_kernel_thread", "2 (kworker/0:1) I 2 0 0", -1},
    {"traced_lower_case", "3 (gdb) t 1 3 3", -1},
    {"dead_lower_case_x", "3 (gdb) x 1 3 3", -1},
    {"name_with_blank", "4 (tmux: server) S 1 4 4", 1},
    {"name_in_parentheses", "5 ((sd-pam)) S 1 5 5", 1},
    {"name_whose_second_piece_is_a_state", "6 (Run Sleep) D 1 6 6", 2},
    {"name_holding_a_close_and_a_state", "7 (x) Z (y) S 1 7 7", 1},
    {"tabs_after_the_name", "8 (init)\tR\t0", 0},
    {"nothing_after_the_name", "9 (init)", -1},
    {"empty", "", -1},
    {"no_parentheses_third_field", "10 init R 0", 0},
    {"no_parentheses_two_fields", "10 init", -1},
};

class ProcState : public testing::TestWithParam<StateCase> {};

TEST_P(ProcState, ClassesByTheLetterAfterTheName) {
  EXPECT_EQ(parseProcState(GetParam().line), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, ProcState, testing::ValuesIn(kStateCases),
                         [](const auto& i) { return std::string(i.param.name); });

using ProcCount = HostTest;

// Only numeric entries that are directories count: 1a, the plain file 100, the symlink 99 and net
// are skipped, so process 1 is not counted twice. The I, t and empty stats count nowhere, and 17
// without a stat file is passed over silently. That leaves sleeping at 2 (1 and 11) and other at 2
// (T and W).
TEST_F(ProcCount, CountsNumericDirectoriesByClass) {
  const std::pair<const char*, const char*> stats[] = {
      {"1", "1 (systemd) S 0 1 1 0 -1"}, {"2", "2 (kthreadd) I 0 0 0"},
      {"10", "10 (tmux: server) R 1 10"}, {"11", "11 ((sd-pam)) S 1 11"},
      {"12", "12 (dd) D 1 12"},          {"13", "13 (defunct) Z 1 13"},
      {"14", "14 (vim) T 1 14"},         {"15", "15 (traced) t 1 15"},
      {"16", "16 (old) W 1 16"},         {"1a", "1a (notapid) R 1"},
      {"18", ""},
  };
  for (const auto& [pid, line] : stats) write(std::string("proc/") + pid + "/stat", std::string(line) + "\n");
  mkdir("proc/17");                    // ended before its stat file was read
  write("proc/100", "100 (file) R 1\n");  // numeric, but no directory
  ASSERT_EQ(symlink("1", (root() + "/proc/99").c_str()), 0);  // a link to a process dir
  mkdir("proc/net");

  procProc();
  std::vector<Sample> want = {{"sys.os.procs.running", 1}, {"sys.os.procs.sleeping", 2},
                              {"sys.os.procs.diskwait", 1}, {"sys.os.procs.zombie", 1},
                              {"sys.os.procs.other", 2}};
  EXPECT_EQ(samples(), want);
  EXPECT_TRUE(log_.lines().empty());
}

// An empty proc directory still sends all five totals, each zero.
TEST_F(ProcCount, EmptyClassesStillSendZero) {
  mkdir("proc");
  procProc();
  std::vector<Sample> want = {{"sys.os.procs.running", 0}, {"sys.os.procs.sleeping", 0},
                              {"sys.os.procs.diskwait", 0}, {"sys.os.procs.zombie", 0},
                              {"sys.os.procs.other", 0}};
  EXPECT_EQ(samples(), want);
}

// When proc cannot be listed, no totals are sent at all, unlike the empty directory above.
TEST_F(ProcCount, UnlistableProcSendsNothing) {
  procProc();
  EXPECT_TRUE(samples().empty());
  std::string dir = root() + "/proc";
  std::vector<std::string> want = {"error listing dir " + dir + ": open " + dir +
                                   ": No such file or directory"};
  EXPECT_EQ(log_.lines(), want);
}

}  // namespace
}  // namespace qv::test
