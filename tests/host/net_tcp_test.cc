/*
 * Tests TCP socket counting. parseTcpTable reads a proc/net/tcp style table line by line, sorts
 * each socket's hex state into listening, starting, established and ending totals, and logs states
 * it cannot use. procNetTcp adds up the tcp and tcp6 tables under the fixture root and sends the
 * four totals.
 */
#include "host/net_tcp.h"

#include "host_fixture.h"

namespace qv::test {
namespace {

const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// A socket line in state st (as the kernel writes it, two hex digits).
std::string sock(int slot, const std::string& st) {
  // Only the fourth field, the state, varies between lines; the slot, addresses and other fields
  // are fixed.
  return "   " + std::to_string(slot) + ": 0100007F:0277 00000000:0000 " + st +
         " 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

struct Case {
  const char* name;
  std::string table;
  TcpTotals want;
  std::vector<std::string> log;  // "%p" stands for the table's path
};

// Under the kernel's numbering, 0A counts as listening, 02 and 03 as starting, 01 as established,
// and 04 to 09 plus 0B as ending, which gives {1, 2, 1, 7}. States outside 01 to 0B are logged and
// skipped. A state that is not hex logs a parse error, but later lines still count. Lines with too
// few fields, or whose first field lacks text before a colon, pass without count or log, and so
// does the heading.
const Case kCases[] = {
    {"heading_only", kHeading, {}, {}},
    {"every_state_in_its_group",
     std::string(kHeading) + sock(0, "01") + sock(1, "02") + sock(2, "03") + sock(3, "04") +
         sock(4, "05") + sock(5, "06") + sock(6, "07") + sock(7, "08") + sock(8, "09") +
         sock(9, "0A") + sock(10, "0B"),
     {1, 2, 1, 7}, {}},
    {"lower_case_hex", sock(0, "0a") + sock(1, "0A"), {2, 0, 0, 0}, {}},
    {"state_12", sock(0, "0C") + sock(1, "01"), {0, 0, 1, 0}, {"bad tcp state 12 in %p"}},
    {"state_0", sock(0, "00"), {}, {"bad tcp state 0 in %p"}},
    {"negative_state", sock(0, "-1"), {}, {"bad tcp state -1 in %p"}},
    {"not_hex", sock(0, "zz") + sock(1, "06"), {0, 0, 0, 1},
     {"error parsing line in %p: parsing \"zz\": invalid syntax"}},
    {"short_lines_passed_over", "   0: a b\n   1: a\n0 a b 0A\n: a b 0A\n", {}, {}},
};

class TcpTable : public HostTest, public testing::WithParamInterface<Case> {};

TEST_P(TcpTable, CountsSocketsByStateGroup) {
  const Case& c = GetParam();
  const std::string path = "/fixture/net/tcp";
  LineSource lines = linesOf(c.table);
  TcpTotals got = parseTcpTable(lines, path);
  EXPECT_EQ(got.listening, c.want.listening);
  EXPECT_EQ(got.starting, c.want.starting);
  EXPECT_EQ(got.established, c.want.established);
  EXPECT_EQ(got.ending, c.want.ending);
  std::vector<std::string> want;
  for (std::string l : c.log) want.push_back(l.replace(l.find("%p"), 2, path));
  EXPECT_EQ(log_.lines(), want);
}

INSTANTIATE_TEST_SUITE_P(All, TcpTable, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

using NetTcp = HostTest;

// tcp gives one listening, one established and one ending socket, and tcp6 gives one listening,
// one starting and one established, so the sums are 2, 1, 2 and 1.
TEST_F(NetTcp, SumsBothTables) {
  write("proc/net/tcp", std::string(kHeading) + sock(0, "0A") + sock(1, "01") + sock(2, "06"));
  write("proc/net/tcp6", std::string(kHeading) + sock(0, "0A") + sock(1, "02") + sock(2, "01"));
  procNetTcp();
  std::vector<Sample> want = {{"sys.net.tcp.listening", 2}, {"sys.net.tcp.starting", 1},
                              {"sys.net.tcp.established", 2}, {"sys.net.tcp.ending", 1}};
  EXPECT_EQ(samples(), want);
  EXPECT_TRUE(log_.lines().empty());
}

// The missing tcp6 is logged on every pass, not once, and the tcp totals are still sent each time.
TEST_F(NetTcp, MissingTcp6IsLoggedEachPassAndTcpAloneCounts) {
  write("proc/net/tcp", std::string(kHeading) + sock(0, "0A"));
  procNetTcp();
  procNetTcp();
  std::vector<Sample> one = {{"sys.net.tcp.listening", 1}, {"sys.net.tcp.starting", 0},
                             {"sys.net.tcp.established", 0}, {"sys.net.tcp.ending", 0}};
  std::vector<Sample> want = one;
  want.insert(want.end(), one.begin(), one.end());
  EXPECT_EQ(samples(), want);
  ASSERT_EQ(log_.lines().size(), 2u);
  for (const auto& l : log_.lines())
    EXPECT_NE(l.find("error reading file [" + root() + "/proc/net/tcp6]"), std::string::npos) << l;
}

// Even when both reads fail, all four totals are sent as zero, with one log line per table.
TEST_F(NetTcp, NeitherTableSendsZeros) {
  procNetTcp();
  std::vector<Sample> want = {{"sys.net.tcp.listening", 0}, {"sys.net.tcp.starting", 0},
                              {"sys.net.tcp.established", 0}, {"sys.net.tcp.ending", 0}};
  EXPECT_EQ(samples(), want);
  EXPECT_EQ(log_.lines().size(), 2u);
}

}  // namespace
}  // namespace qv::test
