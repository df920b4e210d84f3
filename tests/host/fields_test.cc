/*
 * Tests leadingFields, which splits a line on ASCII white space into a caller-sized array of
 * string_views and returns how many it filled, and addSeen on a TextSet.
 */
#include "host/fields.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qv {
namespace {

struct Case {
  const char* name;
  std::string_view line;
  size_t slots;
  std::vector<std::string_view> want;
};

// Only ASCII white space separates fields: the bytes 0xA0, 0x85 and NUL stay inside one.
const Case kCases[] = {
    {"blanks_and_tabs", "  a\tbb   c ", 8, {"a", "bb", "c"}},
    {"every_ascii_space", "a\vb\fc\rd\ne", 8, {"a", "b", "c", "d", "e"}},
    {"stops_when_full", "a b c d e", 2, {"a", "b"}},
    {"empty", "", 3, {}},
    {"only_blanks", " \t ", 3, {}},
    {"no_break_space_is_no_blank", "a\xc2\xa0" "b c", 4, {"a\xc2\xa0" "b", "c"}},
    {"high_bytes_and_nul", std::string_view("\x85x\0y z", 6), 4, {std::string_view("\x85x\0y", 4), "z"}},
};

class LeadingFields : public testing::TestWithParam<Case> {};

TEST_P(LeadingFields, SplitsOnAsciiWhiteSpace) {
  const Case& c = GetParam();
  std::vector<std::string_view> slots(c.slots);
  size_t n = leadingFields(c.line, slots);
  // Trims to the returned count so unfilled slots are not compared.
  slots.resize(n);
  EXPECT_EQ(slots, c.want);
}

INSTANTIATE_TEST_SUITE_P(All, LeadingFields, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Adding a name twice keeps one copy.
TEST(SeenSet, AddsEachNameOnce) {
  TextSet set;
  addSeen(set, "sda");
  addSeen(set, "sda");
  addSeen(set, "sdb");
  EXPECT_EQ(set, (TextSet{"sda", "sdb"}));
}

}  // namespace
}  // namespace qv
