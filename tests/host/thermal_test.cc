/*
 * Tests temperature reporting. parseTemp turns millidegree text into degrees, and zoneName strips
 * thermal_ from a zone name. procTemp scans sys/devices/virtual/thermal under the fixture root,
 * sends one sample for each readable zone and records zone names in tempZonesSeen, which keeps its
 * names across passes.
 */
#include "host/thermal.h"

#include <unistd.h>

#include "host_fixture.h"

namespace qv::test {
namespace {

struct TempCase {
  const char* name;
  const char* content;
  bool ok;
  double want;
};

// Blanks, tabs and a carriage return around the value are trimmed. The text must be exactly one
// number, divided by 1000, so 47500 gives 47.5, while empty text, letters or two numbers fail.
const TempCase kTempCases[] = {
    {"line_end", "38000\n", true, 38.0},
    {"half", "47500", true, 47.5},
    {"below_zero", "-2500\n", true, -2.5},
    {"blanks_around", " \t42000 \r\n", true, 42.0},
    {"empty", "", false, 0},
    {"text", "abc\n", false, 0},
    {"two_numbers", "1000 2000\n", false, 0},
};

class TempValue : public testing::TestWithParam<TempCase> {};

TEST_P(TempValue, MillidegreesToDegrees) {
  double got = 0;
  ASSERT_EQ(parseTemp(GetParam().content, got), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(got, GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(All, TempValue, testing::ValuesIn(kTempCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Every occurrence of thermal_ is removed, including repeats, but the joined text is not scanned
// again.
TEST(ZoneName, RemovesEveryThermalPrefix) {
  EXPECT_EQ(zoneName("thermal_zone0"), "zone0");
  EXPECT_EQ(zoneName("thermal_zone"), "zone");
  EXPECT_EQ(zoneName("thermal_zonethermal_1"), "zone1");
  EXPECT_EQ(zoneName("thermthermal_al_x"), "thermal_x");  // one pass, left to right
}

class Thermal : public HostTest {
 protected:
  std::string zone(const std::string& entry, const std::string& temp) {
    return write("sys/devices/virtual/thermal/" + entry + "/temp", temp);
  }
  std::string dir() const { return root() + "/sys/devices/virtual/thermal"; }
};

// Entries are taken in byte order, so zone10 comes before zone2 and the log lines follow the same
// order. cooling_device0, the plain file thermal_zone4 and the symlink thermal_zone5 give neither
// a sample nor a log line. A bad value or a missing temp file is logged, and that zone is skipped.
TEST_F(Thermal, ZonesInByteOrderSkippingBadOnes) {
  zone("thermal_zone0", "38000\n");
  zone("thermal_zone1", "47500\n");
  zone("thermal_zone10", "-2500\n");
  zone("thermal_zone2", "abc\n");
  mkdir("sys/devices/virtual/thermal/thermal_zone3");  // no temp file
  zone("thermal_zone", "1000\n");
  zone("cooling_device0", "5000\n");
  write("sys/devices/virtual/thermal/thermal_zone4", "1000\n");  // a plain file
  ASSERT_EQ(symlink("thermal_zone0", (dir() + "/thermal_zone5").c_str()), 0);

  procTemp();
  std::vector<Sample> want = {{"sys.hw.temp:zone", 1.0}, {"sys.hw.temp:zone0", 38.0},
                              {"sys.hw.temp:zone1", 47.5}, {"sys.hw.temp:zone10", -2.5}};
  EXPECT_EQ(samples(), want);
  EXPECT_EQ(tempZonesSeen, (TextSet{"zone", "zone0", "zone1", "zone10"}));
  std::vector<std::string> log = {
      "bad temperature value [abc] in thermal_zone2/temp",
      "procTemp: thermal_zone3/temp: open " + dir() + "/thermal_zone3/temp: No such file or directory"};
  EXPECT_EQ(log_.lines(), log);
}

// Once the temp file turns blank, later passes send nothing for zone0, yet it stays in
// tempZonesSeen.
TEST_F(Thermal, ZoneThatFailsLaterStaysSeen) {
  zone("thermal_zone0", "38000\n");
  procTemp();
  zone("thermal_zone0", "\n");
  procTemp();
  procTemp();
  EXPECT_EQ(samples(), (std::vector<Sample>{{"sys.hw.temp:zone0", 38.0}}));
  EXPECT_EQ(tempZonesSeen, TextSet{"zone0"});
  EXPECT_EQ(log_.lines().size(), 2u);  // once per failing pass
}

// A missing thermal directory is silent by default; debugMode makes the listing error appear,
// still with no samples or zones.
TEST_F(Thermal, MissingDirectoryIsLoggedOnlyInDebugMode) {
  procTemp();
  EXPECT_TRUE(log_.lines().empty());
  debugMode = true;
  procTemp();
  std::vector<std::string> want = {"error listing dir " + dir() + ": open " + dir() +
                                   ": No such file or directory"};
  EXPECT_EQ(log_.lines(), want);
  EXPECT_TRUE(samples().empty());
  EXPECT_TRUE(tempZonesSeen.empty());
}

}  // namespace
}  // namespace qv::test
