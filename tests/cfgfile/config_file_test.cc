/*
 * Writes each case's text to a temporary agent.cfg, reads it with ConfigData::ReadFromFile, and
 * compares the stored entries and the returned error. A LogCapture collects what the reader logs,
 * always with a "config: " prefix. Entries read before an error are kept, and reading stops at the
 * error. Further tests cover lines over the length limit, paths that are not regular files, a file
 * that fails on read, and GetPrefix.
 */
#include "cfgfile/config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <ostream>

#include "support/test_support.h"

namespace qv {
namespace {

using Entries = std::map<std::string, std::string>;

// When error is not empty, it must begin with "<path>", because the test replaces the first six
// characters with the real path.
struct Case {
  const char* name;
  std::string content;
  Entries want;
  std::string error;  // empty: success; "<path>" stands for the file's path
};

// A continuation joins trimmed pieces with one space: "one \\\n  two" becomes "one two". A lone
// backslash line adds nothing when no continuation is pending, but an empty piece while one is,
// giving "x  y". A comment line ending in a backslash does not continue. A continuation still
// pending at end of file is dropped. Only one outer pair of double quotes is removed, and the text
// inside is not trimmed. The NUL case builds its string with an explicit length of 11, so the
// embedded bytes survive.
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
    {"nul_kept_in_key_and_value", std::string("k\0ey = a\0b\n", 11),
     {{std::string("k\0ey", 4), std::string("a\0b", 3)}}, ""},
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
    // "<path>" is six characters long.
    want.replace(0, 6, path);
    EXPECT_EQ(err.text(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ConfigReader, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The logged line gives only the line number and the trimmed text in brackets, while the returned
// error still names the path.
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

// The NUL byte is logged raw inside the brackets.
TEST(ConfigReaderLog, SyntaxErrorLineShowsNulBytes) {
  test::TempDir dir;
  std::string bad("ab\0cd", 5);
  std::string path = dir.write("agent.cfg", bad + "\n");
  test::LogCapture log;
  ConfigData cfg;
  EXPECT_EQ(cfg.ReadFromFile(path).text(), path + ":1: syntax error");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"config: error parsing line 1 [" + bad + "]"});
}

struct LongCase {
  const char* name;
  std::string content;
  Entries want;
  int line;  // of the error; 0: success
};

// This line is exactly kMaxConfigLine bytes without its line feed: "k=" plus kMaxConfigLine - 2
// letters. It is the longest line the reader accepts.
const std::string kLongest = "k=" + std::string(kMaxConfigLine - 2, 'v');

const LongCase kLongCases[] = {
    {"longest_line_read", "a=1\n" + kLongest + "\nb=2\n",
     {{"a", "1"}, {"k", kLongest.substr(2)}, {"b", "2"}}, 0},
    {"longest_last_line_without_line_feed", "a=1\n" + kLongest, {{"a", "1"}, {"k", kLongest.substr(2)}}, 0},
    // A carriage return counts.
    {"one_byte_more", "a=1\n" + kLongest + "\r\nb=2\n", {{"a", "1"}}, 2},
    {"one_byte_more_at_the_end", "a=1\n\n" + kLongest + "x", {{"a", "1"}}, 3},
    {"far_longer", "a=1\n" + std::string(200000, 'x') + "\nb=2\n", {{"a", "1"}}, 2},
    {"inside_a_continuation", "a=1\\\n" + kLongest + "v\nb=2\n", {}, 2},
    // The limit is per physical line: a long logical line is fine.
    {"continued_pieces_within_the_limit", "k=" + std::string(40000, 'v') + "\\\n" + std::string(40000, 'w'),
     {{"k", std::string(40000, 'v') + " " + std::string(40000, 'w')}}, 0},
};

// Prints only the case name instead of contents that may run to 200000 bytes.
void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

class ConfigReaderLongLine : public testing::TestWithParam<LongCase> {};

TEST_P(ConfigReaderLongLine, IsAnErrorWithItsLineNumber) {
  const LongCase& c = GetParam();
  test::TempDir dir;
  std::string path = dir.write("agent.cfg", c.content);
  test::LogCapture log;
  ConfigData cfg;
  Error err = cfg.ReadFromFile(path);
  EXPECT_EQ(cfg.entries(), c.want);
  // A successful read must also log nothing.
  if (c.line == 0) {
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(log.lines().empty());
    return;
  }
  std::string want = path + ":" + std::to_string(c.line) + ": line longer than 65535 bytes";
  EXPECT_EQ(err.text(), want);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"config: " + want});
}

INSTANTIATE_TEST_SUITE_P(All, ConfigReaderLongLine, testing::ValuesIn(kLongCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Paths that stat shows are no regular file; each is made in dir (empty
// when it cannot be made here).
struct NodeCase {
  const char* name;
  // Returns an empty path when the node cannot be made here, and the test then fails with errno's
  // text.
  std::string (*make)(const test::TempDir& dir);
};

std::string makeFifo(const test::TempDir& dir) {
  std::string path = dir.path() + "/fifo.cfg";
  return mkfifo(path.c_str(), 0644) == 0 ? path : "";
}

// /dev/null is a character device. The symlink case expects the same error as the FIFO itself, so
// the type check is made on what the link points to.
const NodeCase kNodeCases[] = {
    {"fifo", makeFifo},
    {"folder", [](const test::TempDir& dir) { return dir.mkdir("agent.cfg"); }},
    {"character_device", [](const test::TempDir&) { return std::string("/dev/null"); }},
    {"symlink_to_fifo",
     [](const test::TempDir& dir) {
       std::string fifo = makeFifo(dir), link = dir.path() + "/agent.cfg";
       return !fifo.empty() && symlink(fifo.c_str(), link.c_str()) == 0 ? link : "";
     }},
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class ConfigReaderNotRegular : public testing::TestWithParam<NodeCase> {};

TEST_P(ConfigReaderNotRegular, IsLoggedAndReturned) {
  test::TempDir dir;
  std::string path = GetParam().make(dir);
  ASSERT_FALSE(path.empty()) << strerror(errno);
  test::LogCapture log;
  ConfigData cfg;
  // The read runs on its own thread with a 20-second wait, so a reader blocked opening a FIFO with
  // no writer fails the test instead of hanging it.
  auto read = std::async(std::launch::async, [&] { return cfg.ReadFromFile(path); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Blocked in the open of a FIFO: a writer releases it so the test ends.
    int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The writer end stays open until the read returns, then it is closed.
    read.wait();
    if (w >= 0) close(w);
    FAIL() << "the reader blocked on " << path;
  }
  Error err = read.get();
  // A file that is not regular stores no entries and is logged with the same text that is
  // returned.
  EXPECT_EQ(err.text(), "open " + path + ": not a regular file");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"config: " + err.text()});
  EXPECT_TRUE(cfg.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(All, ConfigReaderNotRegular, testing::ValuesIn(kNodeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A file that stat calls regular but that fails when read: a process's own
// memory at offset 0, which is never mapped.
TEST(ConfigReaderLog, ReadFailureIsLoggedAndReturned) {
  const std::string path = "/proc/self/mem";
  int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Skips the test where /proc/self/mem cannot be opened, so only the read step is exercised.
  if (probe < 0) GTEST_SKIP() << path << " cannot be opened here";
  close(probe);
  test::LogCapture log;
  ConfigData cfg;
  Error err = cfg.ReadFromFile(path);
  EXPECT_EQ(err.text(), "read /proc/self/mem: Input/output error");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"config: " + err.text()});
}

// Matching is case-sensitive and needs the whole prefix, colon included, so "Access_logs:x" and
// "access_logsy" are left out. "access_logs: = /b" gives an empty key once trimmed. An unknown
// prefix gives an empty map.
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
