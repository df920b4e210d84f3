#include "cfgfile/config_file.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"

namespace qv {
namespace {

using Entries = std::map<std::string, std::string>;

struct Case {
  const char* name;
  std::string content;
  Entries want;
  std::string error;  // empty: success; "<path>" stands for the file's path
};

const Case kCases[] = {
    {"empty_file", "", {}, ""},
    {"blank_and_comments", "\n   \n# a\n  # b \\\n", {}, ""},
    {"plain", "server = 1.2.3.4\nname=web1", {{"server", "1.2.3.4"}, {"name", "web1"}}, ""},
    {"crlf_lines", "a=1\r\nb = 2 \r\n", {{"a", "1"}, {"b", "2"}}, ""},
    {"hash_in_value", "a = x # y", {{"a", "x # y"}}, ""},
    {"value_with_equals", "a = b=c", {{"a", "b=c"}}, ""},
    {"two_quotes_empty", "a=\"\"", {{"a", ""}}, ""},
    {"one_quote_kept", "a=\"", {{"a", "\""}}, ""},
    {"open_quote_kept", "a=\"x", {{"a", "\"x"}}, ""},
    {"outer_pair_only", "a=\"\"x\"\"", {{"a", "\"x\""}}, ""},
    {"inside_quotes_untrimmed", "a=\" x \"", {{"a", " x "}}, ""},
    {"single_quotes_kept", "a='x'", {{"a", "'x'"}}, ""},
    {"lone_equals", "=", {{"", ""}}, ""},
    {"empty_value", "k =", {{"k", ""}}, ""},
    {"later_wins", "a=1\na=2", {{"a", "2"}}, ""},
    {"case_differs", "Server=1\nserver=2", {{"Server", "1"}, {"server", "2"}}, ""},
    {"unicode_space_trimmed", "\xC2\xA0" "a = b\xE2\x80\x83", {{"a", "b"}}, ""},
    {"continuation", "a = one \\\n  two", {{"a", "one two"}}, ""},
    {"continuation_three", "a=1\\\n2\\\n3", {{"a", "1 2 3"}}, ""},
    {"double_backslash_continues", "a=x\\\\\ny", {{"a", "x\\ y"}}, ""},
    {"lone_backslash_ignored", "\\\n\na=1", {{"a", "1"}}, ""},
    {"lone_backslash_while_pending", "a=x\\\n\\\ny", {{"a", "x  y"}}, ""},
    {"pending_at_end_dropped", "a=1\nb=2\\", {{"a", "1"}}, ""},
    {"comment_ending_in_backslash", "# c \\\na=1", {{"a", "1"}}, ""},
    {"syntax_error", "a=1\nnoequals\nb=2", {{"a", "1"}}, "<path>:2: syntax error"},
    {"syntax_error_names_last_line", "no \\\nequals", {}, "<path>:2: syntax error"},
    {"blank_in_continuation", "a=1\\\n\nb=2", {}, "<path>:2 cannot have an empty line or comment here"},
    {"comment_in_continuation", "x=1\na=1\\\n# c", {{"x", "1"}},
     "<path>:3 cannot have an empty line or comment here"},
};

class ConfigReader : public testing::TestWithParam<Case> {};

TEST_P(ConfigReader, Reads) {
  const Case& c = GetParam();
  test::TempDir dir;
  std::string path = dir.write("agent.cfg", c.content);
  test::LogCapture log;
  ConfigData cfg;
  Error err = cfg.ReadFromFile(path);
  EXPECT_EQ(cfg.entries(), c.want);
  if (c.error.empty()) {
    EXPECT_FALSE(err) << err.text();
  } else {
    std::string want = c.error;
    want.replace(0, 6, path);
    EXPECT_EQ(err.text(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ConfigReader, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ConfigReaderLog, SyntaxErrorLogsLineWithoutPath) {
  test::TempDir dir;
  std::string path = dir.write("agent.cfg", "a=1\n  bad line  \n");
  test::LogCapture log;
  ConfigData cfg;
  EXPECT_TRUE(cfg.ReadFromFile(path));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"config: error parsing line 2 [bad line]"});
}

TEST(ConfigReaderLog, MissingFileIsLoggedAndReturned) {
  test::LogCapture log;
  ConfigData cfg;
  Error err = cfg.ReadFromFile("/nonexistent/agent.cfg");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open /nonexistent/agent.cfg: No such file or directory");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"config: " + err.text()});
}

TEST(ConfigReaderLimits, LongestLineIsReadLongerEndsSilently) {
  test::TempDir dir;
  std::string longest = "k=" + std::string(kMaxConfigLine - 2, 'v');
  std::string path = dir.write("ok.cfg", "a=1\n" + longest + "\nb=2\n");
  ConfigData ok;
  EXPECT_FALSE(ok.ReadFromFile(path));
  EXPECT_EQ(ok.entries().size(), 3u);
  EXPECT_EQ(ok.find("k")->size(), kMaxConfigLine - 2);

  // One byte more (a carriage return counts): the reading ends there, with success.
  path = dir.write("long.cfg", "a=1\n" + longest + "\r\nb=2\n");
  test::LogCapture log;
  ConfigData cut;
  EXPECT_FALSE(cut.ReadFromFile(path));
  EXPECT_EQ(cut.entries(), (Entries{{"a", "1"}}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(GetPrefix, ReturnsFamilyWithoutPrefix) {
  test::TempDir dir;
  std::string path = dir.write(
      "agent.cfg", "access_logs:web = /a\naccess_logs: = /b\nAccess_logs:x=1\naccess_logsy=2\nz=3\n");
  ConfigData cfg;
  ASSERT_FALSE(cfg.ReadFromFile(path));
  EXPECT_EQ(cfg.GetPrefix("access_logs:"), (Entries{{"web", "/a"}, {"", "/b"}}));
  EXPECT_TRUE(cfg.GetPrefix("nothing:").empty());
}

}  // namespace
}  // namespace qv
