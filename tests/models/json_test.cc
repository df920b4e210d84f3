/*
 * Tests the JSON writer for agent reports. writeJson appends a whole report to a string and
 * returns an Error, and writeJsonString writes one quoted, escaped string. The cases pin exact
 * output bytes: field order, short key names, which fields are left out when empty or absent,
 * number formatting, and escaping of text including invalid UTF-8. The json helpers fail the test
 * on any error, and metric builds a GraphMetric with a fixed source.
 */
#include "models/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace qv {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Error converts to true on failure, so this passes only on success and prints the error text
// otherwise.
std::string json(const AgentReport& r) {
  std::string out;
  Error err = writeJson(r, out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

std::string json(const AgentSourceInfoReport& r) {
  std::string out;
  Error err = writeJson(r, out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out;
  writeJsonString(s, out);
  return out;
}

GraphMetric metric(std::string name) {
  GraphMetric m;
  m.Source = "localhost";
  m.Metric = std::move(name);
  return m;
}

// Graph fields and the metric's stype, source, metric and ctype are written even when zero, in the
// order shown. The metric has no thresholds key because its map is empty.
TEST(JsonReport, LoadAverageGraphsExampleByteForByte) {
  Graph g;
  g.Name = "Load Average";
  g.Metrics.push_back(metric("sys.os.loadavg"));
  AgentReport r{"localhost", {g}};
  EXPECT_EQ(json(r),
            R"({"source":"localhost","graphs":[{"id":0,"dashid":0,"gtype":0,"interval":0,)"
            R"("ptype":0,"name":"Load Average","metrics":[{"stype":0,"source":"localhost",)"
            R"("metric":"sys.os.loadavg","ctype":0}],"noneg":false}]})");
}

// In the info record, version and av are written even when zero or empty, while server fields
// appear only when set.
TEST(JsonReport, InfoExampleByteForByte) {
  AgentSourceInfoReport r;
  r.Source = "localhost";
  r.Info.Version = 1;
  r.Info.AgentVersion = "1.13.1";
  r.Info.ServerInfo.emplace();
  r.Info.ServerInfo->CPUCount = 2;
  r.Info.ServerInfo->Hostname = "localhost";
  EXPECT_EQ(json(r),
            R"({"source":"localhost","info":{"version":1,"av":"1.13.1",)"
            R"("server":{"cpuc":2,"hostname":"localhost"}}})");
}

// The quote inside the instance id is escaped, and an empty record still writes both keys.
TEST(JsonReport, InstanceReport) {
  std::string out;
  ASSERT_FALSE(writeJson(AgentInstanceReport{"web-1", "i-0abc\"1"}, out));
  EXPECT_EQ(out, R"({"source":"web-1","instanceid":"i-0abc\"1"})");
  out.clear();
  ASSERT_FALSE(writeJson(AgentInstanceReport{}, out));
  EXPECT_EQ(out, R"({"source":"","instanceid":""})");
}

// Empty graph and metric lists are written as [] rather than left out, and an empty name is still
// written.
TEST(JsonReport, EmptyListsAreArraysAndEveryGraphFieldIsWritten) {
  EXPECT_EQ(json(AgentReport{"a", {}}), R"({"source":"a","graphs":[]})");
  Graph g;
  g.Id = 1;
  g.DashId = 2;
  g.GraphType = 3;
  g.Interval = 60;
  g.PlotType = 5;
  g.Name = "";
  g.NoNeg = true;
  EXPECT_EQ(json(AgentReport{"", {g}}),
            R"({"source":"","graphs":[{"id":1,"dashid":2,"gtype":3,"interval":60,)"
            R"("ptype":5,"name":"","metrics":[],"noneg":true}]})");
}

// writeJson appends after whatever out already holds instead of replacing it.
TEST(JsonReport, AppendsToWhatOutHolds) {
  std::string out = "POST body: ";
  ASSERT_FALSE(writeJson(AgentReport{"a", {}}, out));
  EXPECT_EQ(out, R"(POST body: {"source":"a","graphs":[]})");
}

// An interface leaves out an empty name and an empty address list, so a blank interface becomes
// {}.
TEST(JsonReport, ServerWithoutCloudFactsOrAddresses) {
  AgentSourceInfoReport r;
  r.Source = "s";
  r.Info.Version = 1;
  r.Info.ServerInfo.emplace();
  r.Info.ServerInfo->Interfaces = {{"lo", {}}, {"", {"10.0.0.1/8"}}, {}};
  EXPECT_EQ(json(r), R"({"source":"s","info":{"version":1,"av":"","server":{"iface":)"
                     R"([{"name":"lo"},{"addrs":["10.0.0.1/8"]},{}]}}})");

  // A description with nothing known is still written when present, and
  // left out when absent.
  r.Info.ServerInfo.emplace();
  EXPECT_EQ(json(r), R"({"source":"s","info":{"version":1,"av":"","server":{}}})");
  r.Info.ServerInfo.reset();
  EXPECT_EQ(json(r), R"({"source":"s","info":{"version":1,"av":""}})");
}

TEST(JsonReport, EveryServerFieldInTableOrder) {
  AgentSourceInfoReport r;
  r.Source = "db";
  r.Info.Version = -1;
  r.Info.AgentVersion = "1.13.1";
  ServerInfo& s = r.Info.ServerInfo.emplace();
  s.CPUCount = 64;
  s.CPUModel = "AMD EPYC";
  s.OS = "Debian 12";
  s.Hostname = "db<1>";
  s.Interfaces = {{"eth0", {"192.0.2.1/24", "2001:db8::1/64"}}};
  s.DOInfo = DOInfo{std::numeric_limits<int64_t>::min(), "ams3", {"198.51.100.2"},
                    "198.51.100.9", "10.20.0.5", {"web", "prod"}};
  s.GCPInfo = GCPInfo{"proj", "europe-west1-b", "Intel Cascade Lake", {"203.0.113.4"}};
  s.AWSInfo = AWSInfo{"i-0123", "t3.micro", "eu-west-1a", {"203.0.113.5", "203.0.113.6"}};
  EXPECT_EQ(json(r),
            R"({"source":"db","info":{"version":-1,"av":"1.13.1","server":{"cpuc":64,)"
            R"("cpum":"AMD EPYC","os":"Debian 12","hostname":"db\u003c1\u003e",)"
            R"("iface":[{"name":"eth0","addrs":["192.0.2.1/24","2001:db8::1/64"]}],)"
            R"("doinfo":{"did":-9223372036854775808,"r":"ams3","pubips":["198.51.100.2"],)"
            R"("fip":"198.51.100.9","aip":"10.20.0.5","tags":["web","prod"]},)"
            R"("gcpinfo":{"pid":"proj","zone":"europe-west1-b","plaf":"Intel Cascade Lake",)"
            R"("pubips":["203.0.113.4"]},)"
            R"("awsinfo":{"iid":"i-0123","it":"t3.micro","az":"eu-west-1a",)"
            R"("pubips":["203.0.113.5","203.0.113.6"]}}}})");
}

// Inside the cloud records, every empty string and empty list is dropped, so a default record
// writes {}. A record that is present is still written.
TEST(JsonReport, CloudRecordsLeaveOutTheirEmptyFields) {
  AgentSourceInfoReport r;
  ServerInfo& s = r.Info.ServerInfo.emplace();
  s.CPUCount = -3;  // only zero is left out
  s.DOInfo.emplace();
  s.GCPInfo = GCPInfo{"", "zone-a", "", {}};
  s.AWSInfo = AWSInfo{"", "", "", {"1.2.3.4"}};
  EXPECT_EQ(json(r), R"({"source":"","info":{"version":0,"av":"","server":{"cpuc":-3,)"
                     R"("doinfo":{},"gcpinfo":{"zone":"zone-a"},)"
                     R"("awsinfo":{"pubips":["1.2.3.4"]}}}})");
}

TEST(JsonReport, UrlCheckOnlyWhenPresent) {
  AgentSourceInfoReport r;
  r.Info.URLCheckInfo = URLCheckInfo{"http://x/?a=1&b=2", "GET", {{"Accept", "*/*"}, {"X", ""}}, 5};
  EXPECT_EQ(json(r), R"({"source":"","info":{"version":0,"av":"","urlcheck":)"
                     R"({"url":"http://x/?a=1\u0026b=2","method":"GET",)"
                     R"("headers":[["Accept","*/*"],["X",""]],"timeout":5}}})");
  r.Info.URLCheckInfo.emplace();
  EXPECT_EQ(json(r), R"({"source":"","info":{"version":0,"av":"","urlcheck":{}}})");
}

// Unsigned fields print as unsigned decimals, so the largest uint64 keeps all twenty digits rather
// than turning negative.
TEST(JsonReport, LargestUnsignedGraphFields) {
  Graph g;
  g.Id = std::numeric_limits<uint64_t>::max();
  g.Interval = 1ull << 63;
  GraphMetric m = metric("m");
  m.SourceType = std::numeric_limits<uint64_t>::max();
  m.CombineType = 10;
  g.Metrics = {m};
  EXPECT_EQ(json(AgentReport{"x", {g}}),
            R"({"source":"x","graphs":[{"id":18446744073709551615,"dashid":0,"gtype":0,)"
            R"("interval":9223372036854775808,"ptype":0,"name":"","metrics":[{)"
            R"("stype":18446744073709551615,"source":"localhost","metric":"m","ctype":10}],)"
            R"("noneg":false}]})");
}

// Threshold keys are sorted by bytes, so Shop precedes api, zone10 precedes zone2 and the
// multibyte key comes last. 1e21 prints as 1e+21 and 1e-7 as 1e-07, while 2 and 100 print without
// a fraction.
TEST(JsonReport, ThresholdsInByteOrder) {
  GraphMetric m = metric("sys.thermal");
  m.Thresholds = {{"zone2", 2}, {"zone10", 10.25}, {"zone0", -0.5}, {"api", 1e21},
                  {"Shop", 0.1}, {"\xc3\xa9t\xc3\xa9", 1e-7}, {"z<", 100}};
  Graph g;
  g.Metrics = {m};
  EXPECT_EQ(json(AgentReport{"x", {g}}),
            R"({"source":"x","graphs":[{"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,)"
            R"("name":"","metrics":[{"stype":0,"source":"localhost","metric":"sys.thermal",)"
            R"("ctype":0,"thresholds":{"Shop":0.1,"api":1e+21,"z\u003c":100,"zone0":-0.5,)"
            R"("zone10":10.25,"zone2":2,)"
            "\"\xc3\xa9t\xc3\xa9\":1e-07}}],\"noneg\":false}]}");
}

// Each value is read back with strtod and must equal the original and keep the sign of -0.0. The
// number must end right at the closing brace and contain none of the letters i, n, f or a, which
// rules out inf and nan spellings.
TEST(JsonReport, ThresholdsReadBackExactly) {
  for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e300, 5e-324, std::numeric_limits<double>::max(),
                   -123456.789, 0.0, -0.0, 9007199254740993.0}) {
    GraphMetric m;
    m.Thresholds = {{"t", v}};
    std::string out = json(AgentReport{"", {Graph{0, 0, 0, 0, 0, "", {m}, false}}});
    const std::string key = R"("thresholds":{"t":)";
    size_t at = out.find(key);
    ASSERT_NE(at, std::string::npos) << out;
    const char* num = out.c_str() + at + key.size();
    char* end = nullptr;
    double back = std::strtod(num, &end);
    EXPECT_EQ(*end, '}') << out;
    EXPECT_EQ(back, v) << out;
    EXPECT_EQ(std::signbit(back), std::signbit(v)) << out;
    const std::string_view text(num, size_t(end - num));
    EXPECT_EQ(text.find_first_of("infa"), std::string_view::npos) << out;
  }
}

// A NaN of either sign or an infinity anywhere fails the whole write with a message naming the
// value. Nothing is appended to out, even though the first graph was valid.
TEST(JsonReport, NonFiniteThresholdFailsAndLeavesOutAsItWas) {
  const struct {
    double value;
    const char* want;
  } cases[] = {{std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
               {-std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
               {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
               {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    // The bad value sits in the second graph, after a good one.
    GraphMetric good = metric("a");
    good.Thresholds = {{"warn", 1}};
    GraphMetric bad = metric("b");
    bad.Thresholds = {{"a", 1}, {"b", c.value}};
    AgentReport r{"x", {Graph{0, 0, 0, 0, 0, "g1", {good}, false},
                        Graph{0, 0, 0, 0, 0, "g2", {good, bad}, false}}};
    std::string out = "kept";
    Error err = writeJson(r, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(out, "kept");
  }
}

// Each case is checked both alone and inside a graph name surrounded by other bytes.
struct TextCase {
  const char* name;
  std::string_view in;
  std::string_view want;  // without the surrounding quotes
};

const TextCase kTexts[] = {
    {"empty", ""sv, ""sv},
    {"plain", "sys.os.loadavg"sv, "sys.os.loadavg"sv},
    {"quote_and_backslash", "a\"b\\c\"\\"sv, "a\\\"b\\\\c\\\"\\\\"sv},
    {"html", "<a href='x'>&amp;</a>"sv, "\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e"sv},
    {"slash_as_is", "/var/log"sv, "/var/log"sv},
    {"nul_inside", "a\0b"sv, "a\\u0000b"sv},
    {"del_as_is", "a\x7f"sv, "a\x7f"sv},
    {"two_byte", "caf\xc3\xa9"sv, "caf\xc3\xa9"sv},
    {"three_byte", "\xe2\x82\xac" "5"sv, "\xe2\x82\xac" "5"sv},
    {"four_byte", "\xf0\x9f\x98\x80"sv, "\xf0\x9f\x98\x80"sv},
    {"highest_code_point", "\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},
    {"replacement_char_as_is", "\xef\xbf\xbd"sv, "\xef\xbf\xbd"sv},
    {"last_before_surrogates", "\xed\x9f\xbf"sv, "\xed\x9f\xbf"sv},
    {"line_separator_inside", "ab\xe2\x80\xa8" "cd"sv, "ab\\u2028cd"sv},
    {"paragraph_separator", "\xe2\x80\xa9"sv, "\\u2029"sv},
    {"neighbours_of_separators", "\xe2\x80\xa7\xe2\x80\xaa"sv, "\xe2\x80\xa7\xe2\x80\xaa"sv},
    {"lone_continuation", "a\x80z"sv, "a\\ufffdz"sv},
    {"continuations_only", "\xbf\x80"sv, "\\ufffd\\ufffd"sv},
    {"overlong_two_byte", "\xc0\xaf\xc1\xbf"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},
    {"overlong_three_byte", "\xe0\x80\xaf"sv, "\\ufffd\\ufffd\\ufffd"sv},
    {"overlong_four_byte", "\xf0\x8f\xbf\xbf"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},
    {"surrogate_low", "\xed\xa0\x80"sv, "\\ufffd\\ufffd\\ufffd"sv},
    {"surrogate_high", "x\xed\xbf\xbfy"sv, "x\\ufffd\\ufffd\\ufffdy"sv},
    {"above_max_f4", "\xf4\x90\x80\x80"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},
    {"above_max_f5", "\xf5\x80\x80\x80"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},
    {"ff_and_fe", "\xff\xfe"sv, "\\ufffd\\ufffd"sv},
    {"cut_two_byte_at_end", "ab\xc3"sv, "ab\\ufffd"sv},
    {"cut_three_byte_at_end", "\xe2\x82"sv, "\\ufffd\\ufffd"sv},
    {"cut_four_byte_at_end", "\xf0\x9f\x98"sv, "\\ufffd\\ufffd\\ufffd"sv},
    {"cut_before_ascii", "\xe2\x82<"sv, "\\ufffd\\ufffd\\u003c"sv},
    {"cut_before_valid", "\xc3\xc3\xa9"sv, "\\ufffd\xc3\xa9"sv},
    {"cut_separator", "\xe2\x80"sv, "\\ufffd\\ufffd"sv},
    {"every_control_byte",
     "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
     "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f "sv,
     "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\u0008\\t\\n\\u000b\\u000c\\r"
     "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
     "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f "sv},
};

class JsonText : public testing::TestWithParam<TextCase> {};

TEST_P(JsonText, Escapes) {
  const TextCase& c = GetParam();
  // The text is wrapped between < and a valid two-byte sequence, so a sequence cut at the end now
  // meets more bytes and must still be written the same way.
  EXPECT_EQ(jsonString(c.in), "\"" + std::string(c.want) + "\"");
  // The same text inside a record, between other bytes, writes the same way.
  Graph g;
  g.Name = "<" + std::string(c.in) + "\xc3\xa9";
  std::string out = json(AgentReport{"", {g}});
  EXPECT_NE(out.find("\"name\":\"\\u003c" + std::string(c.want) + "\xc3\xa9\""), std::string::npos)
      << out;
}

INSTANTIATE_TEST_SUITE_P(All, JsonText, testing::ValuesIn(kTexts),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(JsonText, EveryLoneByteFromEightyUpIsReplaced) {
  for (int c = 0x80; c <= 0xff; c++) {
    const char b = char(c);
    EXPECT_EQ(jsonString(std::string_view(&b, 1)), "\"\\ufffd\"") << std::hex << c;
  }
}

// A thousand repeats mix plain text with a tab, a separator and a lone invalid byte, so escapes
// occur throughout a long string and the output must match piece for piece.
TEST(JsonText, LongTextWithEscapesSpread) {
  std::string in, want = "\"";
  for (int i = 0; i < 1000; i++) {
    in += "abcdefgh\t\xe2\x80\xa8\x80";
    want += "abcdefgh\\t\\u2028\\ufffd";
  }
  want += "\"";
  EXPECT_EQ(jsonString(in), want);
}

}  // namespace
}  // namespace qv
