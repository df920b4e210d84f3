#include "accesslog/host_set.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

TEST(HostSetTest, KeepsOneOfEachText) {
  HostSet set;
  EXPECT_FALSE(set.contains("a"));
  EXPECT_TRUE(set.insert("a"));
  EXPECT_FALSE(set.insert("a"));
  // Texts that differ only in length or in a NUL byte are different hosts.
  EXPECT_TRUE(set.insert(std::string_view("a\0", 2)));
  EXPECT_TRUE(set.insert("ab"));
  EXPECT_TRUE(set.insert(""));
  EXPECT_FALSE(set.insert(""));
  EXPECT_TRUE(set.insert("12345678"));
  EXPECT_TRUE(set.insert("123456789"));
  EXPECT_EQ(set.size(), 6u);
  EXPECT_TRUE(set.contains(std::string_view("a\0", 2)));
  EXPECT_FALSE(set.contains("1234567"));
}

TEST(HostSetTest, FindsEveryHostAfterGrowing) {
  HostSet set;
  for (int i = 0; i < 20000; i++) {
    std::string host = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_TRUE(set.insert(host)) << host;
  }
  EXPECT_EQ(set.size(), 20000u);
  for (int i = 0; i < 20000; i++) {
    std::string host = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_TRUE(set.contains(host)) << host;
    ASSERT_FALSE(set.insert(host)) << host;
  }
  EXPECT_FALSE(set.contains("10.0.0.256"));
  EXPECT_EQ(set.size(), 20000u);
}

// Lengths around every boundary of the set: the hash's short forms (under
// 4, under 8, up to 16 bytes, then blocks of 16), the word-wise comparison
// (up to 24 bytes), and the slot's own room (20 bytes; longer hosts, IPv6
// addresses and names, are kept apart).
struct LengthCase {
  const char* name;
  size_t length;
};

const LengthCase kLengthCases[] = {
    {"empty", 0},       {"one", 1},          {"three", 3},       {"four", 4},
    {"seven", 7},       {"eight", 8},        {"nine", 9},        {"fifteen", 15},
    {"sixteen", 16},    {"seventeen", 17},   {"nineteen", 19},   {"inline_max_20", 20},
    {"long_min_21", 21}, {"twenty_three", 23}, {"twenty_four", 24}, {"twenty_five", 25},
    {"thirty_two", 32}, {"thirty_three", 33}, {"forty_eight", 48}, {"forty_nine", 49},
    {"name_255", 255},
};

// A host text of n bytes whose bytes all differ from their neighbours.
std::string hostOfLength(size_t n, char salt = 'a') {
  const std::string kChars = "0123456789abcdef:.-fd00::231:beef.example.org";
  std::string s;
  for (size_t i = 0; i < n; i++) s += kChars[(i * 7 + size_t(salt)) % kChars.size()];
  return s;
}

// The texts one byte away from host: each byte changed, one byte less at
// either end, one more at the end (a letter or a NUL).
std::set<std::string> nearMisses(const std::string& host) {
  std::set<std::string> out;
  for (size_t i = 0; i < host.size(); i++) {
    std::string t = host;
    t[i] ^= 0x01;
    out.insert(t);
    t = host;
    t[i] = char(0x80 | t[i]);  // a high bit only
    out.insert(t);
  }
  if (!host.empty()) {
    out.insert(host.substr(1));
    out.insert(host.substr(0, host.size() - 1));
  }
  out.insert(host + "x");
  out.insert(host + std::string(1, '\0'));
  return out;
}

class HostSetLengths : public testing::TestWithParam<LengthCase> {};

TEST_P(HostSetLengths, NearMissesAreDifferentHosts) {
  const std::string host = hostOfLength(GetParam().length);
  HostSet set;
  ASSERT_TRUE(set.insert(host));
  std::set<std::string> misses = nearMisses(host);
  for (const auto& m : misses) EXPECT_FALSE(set.contains(m)) << "[" << m << "]";
  for (const auto& m : misses) EXPECT_TRUE(set.insert(m)) << "[" << m << "]";
  EXPECT_EQ(set.size(), 1 + misses.size());
  EXPECT_TRUE(set.contains(host));
  EXPECT_FALSE(set.insert(host));
  for (const auto& m : misses) EXPECT_FALSE(set.insert(m)) << "[" << m << "]";
  EXPECT_EQ(set.size(), 1 + misses.size());
}

// Copies made from other buffers: the set keeps its own copy of each host,
// inline or in the separate storage, and finds it after that storage and
// the slots have grown.
TEST_P(HostSetLengths, KeepsItsOwnCopyAcrossGrowth) {
  const size_t n = GetParam().length;
  HostSet set;
  std::vector<std::string> hosts;
  for (int k = 0; k < 40; k++) {
    std::string h = hostOfLength(n, char('a' + k)) + std::to_string(k);
    if (set.insert(h)) hosts.push_back(h);
  }
  for (int i = 0; i < 200; i++) set.insert("10.1.0." + std::to_string(i));  // slots grow
  for (auto& h : hosts) {
    std::string copy(h.begin(), h.end());
    h.assign(h.size(), '#');  // the caller's buffer changes
    EXPECT_TRUE(set.contains(copy)) << copy;
    EXPECT_FALSE(set.insert(copy)) << copy;
    EXPECT_FALSE(set.contains(h));
    h = copy;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostSetLengths, testing::ValuesIn(kLengthCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HostSetTest, RealHostsInlineAndApart) {
  const char* kHosts[] = {
      "192.168.100.200",                          // 15 bytes: inline
      "fd00:231::1",                              // inline
      "2001:db8:85a3::8a2e:370",                  // 23: apart
      "2001:db8:85a3::8a2e:371",                  // its last byte differs
      "3001:db8:85a3::8a2e:370",                  // its first byte differs
      "2001:0db8:85a3:0000:0000:8a2e:0370:7334",  // 39: apart
      "crawl-66-249-66-1.googlebot.com",
      "crawl-66-249-66-1.googlebot.co",
      "crawl-66-249-66-1.googlebot.com.",
  };
  HostSet set;
  for (const char* h : kHosts) EXPECT_TRUE(set.insert(h)) << h;
  for (const char* h : kHosts) EXPECT_TRUE(set.contains(h)) << h;
  EXPECT_EQ(set.size(), std::size(kHosts));
  EXPECT_FALSE(set.contains("2001:db8:85a3::8a2e:37"));
  EXPECT_FALSE(set.contains("2001:db8:85a3::8a2e:3700"));
}

}  // namespace
}  // namespace qv
