#include "accesslog/host_set.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qv
