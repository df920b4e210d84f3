/*
 * Tests procNetDev, which reads proc/net/dev under the fixture root, sends eight rx and tx
 * counters for each selected interface, and records the interface names in intfsSeen. The
 * parameterised cases vary the file content and the intfFilter regex, then check the samples, the
 * seen set and the log. Two further tests cover the filter warning over repeated passes and an
 * unreadable file.
 */
#include "host/net_dev.h"

#include "host_fixture.h"

namespace qv::test {
namespace {

const char* kHeadings =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// An interface line whose counters are base+1 ... base+16.
std::string intfLine(const std::string& name, int base) {
  std::string line = "  " + name + ":";
  for (int i = 1; i <= 16; i++) line += " " + std::to_string(base + i);
  return line + "\n";
}

// Counters 1 to 4 are the rx bytes, packets, errors and drops, and 9 to 12 the tx ones, so
// counters 5 to 8 are skipped. With base 100, rx bytes is 101 and tx bytes is 109.
std::vector<Sample> intfSamples(const std::string& name, int base) {
  const int fields[] = {1, 2, 3, 4, 9, 10, 11, 12};
  const char* prefixes[] = {"sys.net.rx.bytes:", "sys.net.rx.packets:", "sys.net.rx.errors:",
                            "sys.net.rx.drops:", "sys.net.tx.bytes:", "sys.net.tx.packets:",
                            "sys.net.tx.errors:", "sys.net.tx.drops:"};
  std::vector<Sample> out;
  for (int i = 0; i < 8; i++) out.emplace_back(prefixes[i] + name, base + fields[i]);
  return out;
}

std::vector<Sample> concat(std::initializer_list<std::vector<Sample>> parts) {
  std::vector<Sample> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const char* kWarning =
    "warning: regex didn't select any network interfaces, check filter.interfaces in agent.cfg";

struct Case {
  const char* name;
  std::string content;
  const char* filter;  // nullptr: unset
  std::vector<Sample> want;
  TextSet seen;
  std::vector<std::string> log;
};

// The warning appears only when interface lines exist and the filter keeps none; headings alone or
// malformed lines give no warning even with a filter. A name must end in a colon and have text
// before it, twelve counters are enough and eleven are not, and inner colons are dropped, so a:b:
// becomes ab. An unparsable counter drops only its own sample, and the interface still counts as
// seen.
const Case kCases[] = {
    {"headings_only", kHeadings, nullptr, {}, {}, {}},
    {"headings_only_with_filter", kHeadings, "^eth", {}, {}, {}},
    {"no_filter_takes_loopback", std::string(kHeadings) + intfLine("lo", 0) + intfLine("eth0", 100),
     nullptr, concat({intfSamples("lo", 0), intfSamples("eth0", 100)}), {"eth0", "lo"}, {}},
    {"filter_unanchored", intfLine("lo", 0) + intfLine("eth0", 100) + intfLine("veth1", 200), "eth",
     concat({intfSamples("eth0", 100), intfSamples("veth1", 200)}), {"eth0", "veth1"}, {}},
    {"filter_selects_nothing", intfLine("lo", 0) + intfLine("eth0", 100), "^wlan", {}, {}, {kWarning}},
    {"idle_interface_is_sent", "  ifb0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", nullptr,
     {{"sys.net.rx.bytes:ifb0", 0}, {"sys.net.rx.packets:ifb0", 0}, {"sys.net.rx.errors:ifb0", 0},
      {"sys.net.rx.drops:ifb0", 0}, {"sys.net.tx.bytes:ifb0", 0}, {"sys.net.tx.packets:ifb0", 0},
      {"sys.net.tx.errors:ifb0", 0}, {"sys.net.tx.drops:ifb0", 0}},
     {"ifb0"}, {}},
    {"short_lines_are_not_interfaces",
     "  lo: 1 2 3 4 5 6 7 8 9 10 11\n: 1 2 3 4 5 6 7 8 9 10 11 12 13\n"
     "eth0 1 2 3 4 5 6 7 8 9 10 11 12 13\n",
     "nothing", {}, {}, {}},
    {"colons_removed_from_name", "  a:b: 1 2 3 4 5 6 7 8 9 10 11 12\n", nullptr,
     {{"sys.net.rx.bytes:ab", 1}, {"sys.net.rx.packets:ab", 2}, {"sys.net.rx.errors:ab", 3},
      {"sys.net.rx.drops:ab", 4}, {"sys.net.tx.bytes:ab", 9}, {"sys.net.tx.packets:ab", 10},
      {"sys.net.tx.errors:ab", 11}, {"sys.net.tx.drops:ab", 12}},
     {"ab"}, {}},
    {"counter_beyond_int64_loses_that_sample",
     "  eth0: 18446744073709551615 2 3 4 5 6 7 8 9 10 11 12 13\n", nullptr,
     {{"sys.net.rx.packets:eth0", 2}, {"sys.net.rx.errors:eth0", 3}, {"sys.net.rx.drops:eth0", 4},
      {"sys.net.tx.bytes:eth0", 9}, {"sys.net.tx.packets:eth0", 10}, {"sys.net.tx.errors:eth0", 11},
      {"sys.net.tx.drops:eth0", 12}},
     {"eth0"},
     {"error converting [18446744073709551615] to int: parsing \"18446744073709551615\": value out "
      "of range"}},
};

class NetDev : public HostTest, public testing::WithParamInterface<Case> {};

TEST_P(NetDev, SendsEightCountersPerSelectedInterface) {
  const Case& c = GetParam();
  // The filter matches anywhere in the name unless anchored, so "eth" also selects veth1.
  if (c.filter) intfFilter = std::make_unique<RE2>(c.filter);
  write("proc/net/dev", c.content);
  procNetDev();
  EXPECT_EQ(samples(), c.want);
  EXPECT_EQ(intfsSeen, c.seen);
  EXPECT_EQ(log_.lines(), c.log);
}

INSTANTIATE_TEST_SUITE_P(All, NetDev, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

using NetDevRead = HostTest;

// The warning is not remembered between passes; each pass that selects nothing logs it again.
TEST_F(NetDevRead, WarningRepeatsEveryPass) {
  intfFilter = std::make_unique<RE2>("^wlan");
  write("proc/net/dev", intfLine("eth0", 0));
  procNetDev();
  procNetDev();
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kWarning, kWarning}));
}

// A failed read ends the pass before any filtering, so only the read error is logged and no
// warning appears.
TEST_F(NetDevRead, UnreadableFileSendsNothingAndNoWarning) {
  intfFilter = std::make_unique<RE2>("^wlan");
  procNetDev();
  EXPECT_TRUE(samples().empty());
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_NE(log_.lines()[0].find("error reading file [" + root() + "/proc/net/dev]"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::test
