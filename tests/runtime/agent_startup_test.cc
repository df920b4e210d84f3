// Start-up, command line, log and configuration keys, through the real binary
// run in a temporary layout (tmp/usr/sbin as working directory).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::string_literals;
using test::AgentLayout;
using test::RunResult;

const std::string kCfg = "../../etc/quorvex/agent.cfg";

// Runs "-f" plus args; a run that does not stop by itself is ended once the
// configuration has been applied (the line after it is written).
RunResult start(const AgentLayout& l, std::vector<std::string> args = {}) {
  // "-f" goes in front because flag parsing stops at the first plain word (see
  // ParsingEndsAtPlainWord), so a word passed by a caller must not come before it.
  args.insert(args.begin(), "-f");
  // The needle is not a line the agent writes, so it is not what ends these runs; a refused
  // configuration makes the agent end by itself with status 3, which is what callers of start
  // check.
  return test::runAgentUntilLogged(args, l.sbin(), l.logPath(), "\nZZZ-never");
}

// A start that passed the configuration: no complaint, and the agent either
// ended by itself or stopped on the test's termination signal.
void expectStarted(const RunResult& r, const std::string& what = "") {
  EXPECT_EQ(r.err, "") << what;
  // 128 + 15 is how a run ended by signal 15 (SIGTERM) is reported, so an agent still running when
  // the helper stops it counts as started; any other status fails and is printed.
  EXPECT_TRUE(r.status == 0 || r.status == 128 + 15) << what << ": status " << r.status;
}

// Like start, but the run is watched for needle in the log named by suffix; suffix must agree with
// any "-suffix" in args, or the watched file is not the one the agent writes (see
// SuffixNamesLogAndAgent).
RunResult startUntil(const AgentLayout& l, const std::string& needle, std::vector<std::string> args = {},
                     const std::string& suffix = "") {
  args.insert(args.begin(), "-f");
  return test::runAgentUntilLogged(args, l.sbin(), l.logPath(suffix), needle);
}

// One refused configuration: name becomes the test name through the generator passed to
// INSTANTIATE_TEST_SUITE_P, config is written verbatim as the whole file, and message is compared
// with matches().
struct BadConfig {
  const char* name;
  std::string config;
  std::string message;  // the whole message, or its beginning when it ends in "..."
};

// Entries holding a NUL byte are built from ""s literals so the std::string keeps the bytes after
// the NUL; a plain literal would end at it. The limits here pair with AcceptedValues: intervals of
// 20 and 600 pass while 19 and 601 fail, and a 255-byte name passes while 256 bytes fail.
const BadConfig kBad[] = {
    {"syntax_error", "server=127.0.0.1\nnonsense\n",
     "error reading config file \"" + kCfg + "\": " + kCfg + ":2: syntax error"},
    {"continuation_error", "server=1.2.3.4\\\n\n",
     "error reading config file \"" + kCfg + "\": " + kCfg + ":2 cannot have an empty line or comment here"},
    {"no_server", "name=x\n", "\"server\" must be specified in config file \"" + kCfg + "\""},
    {"empty_server", "server=\"\"\n", "\"server\" must be specified in config file \"" + kCfg + "\""},
    {"server_wrong_case", "Server=127.0.0.1\n", "\"server\" must be specified in config file \"" + kCfg + "\""},
    {"server_unresolvable", "server=no-such-host.invalid\n",
     "bad value \"no-such-host.invalid\" for \"server\" in config file \"" + kCfg + "\": ..."},
    {"name_with_blank", "server=127.0.0.1\nname=\"a b\"\n",
     "bad value \"a b\" for \"name\" in config file \"" + kCfg +
         "\": max 32 chars, alnum, hyphen and dot only"},
    {"name_256", "server=127.0.0.1\nname=" + std::string(256, 'n') + "\n",
     "bad value \"" + std::string(256, 'n') + "\" for \"name\" in config file \"" + kCfg + "\": ..."},
    {"name_non_ascii", "server=127.0.0.1\nname=h\xC3\xA9\n", "bad value \"h\xC3\xA9\" for \"name\" ..."},
    {"interval_19", "server=127.0.0.1\nreportinterval=19\n",
     "value of report interval (19) must be between 20 and 600 seconds in config file \"" + kCfg + "\""},
    {"interval_601", "server=127.0.0.1\nreportinterval=601\n", "value of report interval (601) ..."},
    {"interval_negative", "server=127.0.0.1\nreportinterval=-5\n", "value of report interval (-5) ..."},
    {"interval_unit", "server=127.0.0.1\nreportinterval=60s\n",
     "bad value \"60s\" for \"reportinterval\" in config file \"" + kCfg + "\""},
    {"interval_exponent", "server=127.0.0.1\nreportinterval=1e2\n", "bad value \"1e2\" for \"reportinterval\" ..."},
    {"interval_empty", "server=127.0.0.1\nreportinterval=\n", "bad value \"\" for \"reportinterval\" ..."},
    {"interval_and_port_bad", "server=127.0.0.1\nreportinterval=x\nport.agent-metrics=0\n",
     "bad value \"x\" for \"reportinterval\" ..."},
    {"metrics_port_0", "server=127.0.0.1\nport.agent-metrics=0\n",
     "bad value (0) for agent-metrics port in config file \"" + kCfg + "\""},
    {"metrics_port_65535", "server=127.0.0.1\nport.agent-metrics=65535\n", "bad value (65535) for agent-metrics port ..."},
    {"metrics_port_huge", "server=127.0.0.1\nport.agent-metrics=9223372036854775807\n",
     "bad value (9223372036854775807) for agent-metrics port ..."},
    {"metrics_port_20_digits", "server=127.0.0.1\nport.agent-metrics=12345678901234567890\n",
     "bad value \"12345678901234567890\" for \"port.agent-metrics\" in config file \"" + kCfg + "\""},
    {"data_port_negative", "server=127.0.0.1\nport.agent-data=-1\n",
     "bad value (-1) for agent-data port in config file \"" + kCfg + "\""},
    {"data_port_text", "server=127.0.0.1\nport.agent-data=\"80 \"\n",
     "bad value \"80 \" for \"port.agent-data\" in config file \"" + kCfg + "\""},
    {"filter_regex", "server=127.0.0.1\nfilter.interfaces=(eth\n",
     "bad regex for \"filter.interfaces\" in config file \"" + kCfg + "\": ..."},
    {"whitelist_regex", "server=127.0.0.1\ndisks.whitelist=[a\n", "bad regex for \"disks.whitelist\" ..."},
    {"blacklist_regex", "server=127.0.0.1\nfs.blacklist=*\n", "bad regex for \"fs.blacklist\" ..."},
    // The whole file is read: a bad key after an over-long line is not
    // reached, and the agent does not start on the part before it.
    {"line_too_long", "server=127.0.0.1\nname=" + std::string(70000, 'n') + "\nreportinterval=5\n",
     "error reading config file \"" + kCfg + "\": " + kCfg + ":2: line longer than 65535 bytes"},
    // A NUL byte is part of the value: checked with it, shown with it.
    {"nul_in_server", "server = 127.0.0.1\0evil\n"s,
     "bad value \"127.0.0.1\0evil\" for \"server\" in config file \""s + kCfg +
         "\": lookup 127.0.0.1\0evil: name holds a NUL byte"s},
    {"nul_in_quoted_server", "server = \"localhost\0\"\n"s,
     "bad value \"localhost\0\" for \"server\" ..."s},
    {"nul_in_name", "server=127.0.0.1\nname = ab\0cd\n"s,
     "bad value \"ab\0cd\" for \"name\" in config file \""s + kCfg +
         "\": max 32 chars, alnum, hyphen and dot only"},
    {"nul_in_interval", "server=127.0.0.1\nreportinterval=60\0 0\n"s,
     "bad value \"60\0 0\" for \"reportinterval\" in config file \""s + kCfg + "\""},
    {"nul_in_regex", "server=127.0.0.1\nfs.blacklist=(\0x\n"s,
     "bad regex for \"fs.blacklist\" in config file \""s + kCfg + "\": missing ): (\0x"s},
};

class ConfigErrors : public testing::TestWithParam<BadConfig> {};

// Exact comparison, unless want ends in "...": then only the text before those three dots must
// begin got. For want "bad value (0) ..." the prefix "bad value (0) " is checked; a want of just
// "..." accepts anything.
bool matches(const std::string& got, const std::string& want) {
  if (want.size() >= 3 && want.compare(want.size() - 3, 3, "...") == 0) {
    // rfind starting at position 0 can only match at the start, so a result of 0 means got begins
    // with the prefix.
    return got.rfind(want.substr(0, want.size() - 3), 0) == 0;
  }
  return got == want;
}

TEST_P(ConfigErrors, EndWithStatus3AndTheMessage) {
  const BadConfig& c = GetParam();
  AgentLayout l;
  l.writeConfig(c.config);
  RunResult r = start(l);
  EXPECT_EQ(r.status, 3);
  // The prefix check also makes err non-empty, so back() on the next line is defined.
  ASSERT_EQ(r.err.rfind("quorvex-agent: ", 0), 0u) << r.err;
  ASSERT_EQ(r.err.back(), '\n');
  // Drops the 15-byte program prefix and the final newline: an err of 17 bytes, prefix plus "X\n",
  // gives substr(15, 1), which is "X".
  std::string msg = r.err.substr(15, r.err.size() - 16);
  EXPECT_TRUE(matches(msg, c.message)) << msg;
  // The same message is the last line of the log.
  std::string log = l.log();
  // Searched as a space, the message and a newline, so the message must end a log line and follow
  // a space such as the one closing the time prefix.
  EXPECT_NE(log.find(" " + msg + "\n"), std::string::npos) << log;
}

// The generator turns each entry's name into the test's name, e.g.
// All/ConfigErrors.EndWithStatus3AndTheMessage/syntax_error; the names use only letters, digits
// and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(All, ConfigErrors, testing::ValuesIn(kBad),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ConfigErrors, MissingFile) {
  AgentLayout l;
  RunResult r = start(l);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "quorvex-agent: error reading config file \"" + kCfg + "\": open " + kCfg +
                       ": No such file or directory\n");
  // The reader's own line comes first.
  EXPECT_NE(l.log().find("config: open " + kCfg + ": No such file or directory\n"), std::string::npos);
}

// A configuration path that is no regular file, made in the layout by make,
// and what the reader says of it.
struct NodeConfig {
  const char* name;
  // make gets the absolute path of the configuration file and creates the node there before the
  // agent runs; lambdas without captures convert to this plain function pointer.
  void (*make)(const std::string& cfg);
  std::string readerError;
};

// fifo, folder and the /dev/null link are all refused with an open error because they are not
// regular files, while read_failure passes that check and fails only on reading. "/proc/self" in a
// link resolves in whichever process follows it, so the agent reads its own memory, not the
// test's.
const NodeConfig kNodes[] = {
    {"fifo", [](const std::string& cfg) { ASSERT_EQ(mkfifo(cfg.c_str(), 0644), 0); },
     "open " + kCfg + ": not a regular file"},
    {"folder", [](const std::string& cfg) { ASSERT_EQ(mkdir(cfg.c_str(), 0755), 0); },
     "open " + kCfg + ": not a regular file"},
    {"device", [](const std::string& cfg) { ASSERT_EQ(symlink("/dev/null", cfg.c_str()), 0); },
     "open " + kCfg + ": not a regular file"},
    // A regular file whose read fails: the agent's own memory at offset 0.
    {"read_failure", [](const std::string& cfg) { ASSERT_EQ(symlink("/proc/self/mem", cfg.c_str()), 0); },
     "read " + kCfg + ": Input/output error"},
};

class ConfigNode : public testing::TestWithParam<NodeConfig> {};

TEST_P(ConfigNode, IsAConfigurationError) {
  const NodeConfig& c = GetParam();
  AgentLayout l;
  c.make(l.dir().path() + "/etc/quorvex/agent.cfg");
  // A FIFO would hold the agent before it takes any signal: the run is
  // killed at the time-out and fails.
  RunResult r = test::runAgent({"-f"}, l.sbin(), 20000);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "quorvex-agent: error reading config file \"" + kCfg + "\": " + c.readerError + "\n");
  std::string log = l.log();
  // Position of the reader's own line; the next search starts there, so the summary line must come
  // after it in the log.
  size_t own = log.find(" config: " + c.readerError + "\n");
  ASSERT_NE(own, std::string::npos) << log;
  EXPECT_NE(log.find(" error reading config file", own), std::string::npos) << "the reader's line first";
}

INSTANTIATE_TEST_SUITE_P(All, ConfigNode, testing::ValuesIn(kNodes),
                         [](const auto& i) { return std::string(i.param.name); });

// The message lines of the log, without their time prefix.
std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    // When no newline follows, nl is npos and nl - pos exceeds what is left, so substr returns the
    // rest: a last line without a newline is kept, while a trailing newline adds no empty entry
    // because pos then reaches the size.
    std::string line = log.substr(pos, nl - pos);
    // The time prefix is 27 bytes, per the regex in the Log test: ten for the date, a space,
    // fifteen for the time with microseconds, a space. Lines of 27 bytes or less are kept whole
    // rather than cut to nothing.
    out.push_back(line.size() > 27 ? line.substr(27) : line);
    pos = nl == std::string::npos ? log.size() : nl + 1;
  }
  return out;
}

TEST(ConfigKeys, SuccessLinesInOrder) {
  AgentLayout l;
  // Lenient forms are tried: a quoted server, a name with an underscore, 090 read as decimal 90, a
  // port with a plus sign; a comment line, an empty whitelist and an unknown key must not stop the
  // start.
  l.writeConfig(
      "# all keys\nserver = \"127.0.0.1\"\nname = web_1.example-x\nreportinterval = 090\n"
      "port.agent-metrics = +1\nport.agent-data = 65534\nfilter.interfaces = ^eth\n"
      "disks.whitelist =\nfs.blacklist = ^/snap\ndebug = 1\nunknown.key = whatever\n");
  // The debug line is the last one awaited, so the run can end once it is written.
  expectStarted(startUntil(l, "debug mode enabled"));
  std::vector<std::string> lines = logMessages(l.log());
  ASSERT_GE(lines.size(), 8u);
  // Entries 0 and 1 are the separator and start line that each start writes (see the Log test);
  // entries 2 to 7 are compared whole, so the regex keys and the unknown key add no line before
  // the debug line, and 090 seconds shows as 1m30s.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 8),
            (std::vector<std::string>{"configured to talk to server \"127.0.0.1\"",
                                      "using agent name web_1.example-x", "using report interval of 1m30s",
                                      "using agent metrics port 1", "using agent data port 65534",
                                      "debug mode enabled"}));
}

TEST(ConfigKeys, AcceptedValues) {
  struct Ok {
    std::string config, line;
  };
  // 600 prints as 10m0s and +60 as 1m0s; 255 bytes is the longest name accepted, name_256 in kBad
  // being refused. A bad debug value is only a warning, the agent going on with "0", so those
  // cases count as accepted.
  const Ok cases[] = {
      {"reportinterval=20", "using report interval of 20s"},
      {"reportinterval=600", "using report interval of 10m0s"},
      {"reportinterval=+60", "using report interval of 1m0s"},
      {"reportinterval=50", "using report interval of 50s"},
      {"name=" + std::string(255, 'n'), "using agent name " + std::string(255, 'n')},
      {"server=::1", "configured to talk to server \"::1\""},
      {"server=localhost", "configured to talk to server \"localhost\""},
      {"debug=true", "bad value \"true\" for \"debug\" (use \"0\" or \"1\"), will continue with \"0\" for now"},
      {"debug=01", "bad value \"01\" for \"debug\" (use \"0\" or \"1\"), will continue with \"0\" for now"},
      {"debug=1\0"s, "bad value \"1\0\" for \"debug\" (use \"0\" or \"1\"), will continue with \"0\" for now"s},
  };
  for (const Ok& c : cases) {
    AgentLayout l;
    l.writeConfig("server=127.0.0.1\n" + c.config + "\n");
    // Each case runs in a fresh layout and awaits its own expected line, which must then stand as
    // a whole log line.
    expectStarted(startUntil(l, c.line), c.config);
    EXPECT_NE(l.log().find(" " + c.line + "\n"), std::string::npos) << c.config;
  }
}

TEST(ConfigKeys, EmptyNameFallsBackToHostName) {
  // A zeroed buffer and a size one short of it keep a terminating NUL even if the host name is cut
  // short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  AgentLayout l;
  l.writeConfig("server=127.0.0.1\nname=\ndebug=0\n");
  std::string line = std::string("using agent name ") + host;
  startUntil(l, line);
  std::string log = l.log();
  EXPECT_NE(log.find(" " + line + "\n"), std::string::npos) << log;
  // debug=0 writes no line, so "debug" may not appear anywhere in the log; only the log is judged,
  // not the run's status.
  EXPECT_EQ(log.find("debug"), std::string::npos);  // "0" is silent
}

TEST(Log, PrefixSeparatorAndStartLineAppendedOnEveryStart) {
  AgentLayout l;
  l.writeConfig("server=127.0.0.1\nname=a\n");
  startUntil(l, "using agent name a");
  // Second start on the same layout: the log is appended to, and the empty suffix keeps the same
  // file name, so both starts land in one file.
  startUntil(l, "using agent name a", {"-suffix", ""});  // an empty suffix is no suffix
  std::string log = l.log();
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  std::vector<std::string> lines;
  size_t pos = 0, nl;
  while ((nl = log.find('\n', pos)) != std::string::npos) {
    lines.push_back(log.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Two starts, each writing at least a separator, a start line, a server line and a name line,
  // give at least eight lines.
  ASSERT_GE(lines.size(), 8u);
  // Every line, separators included, must carry the time prefix.
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  std::vector<std::string> msgs = logMessages(log);
  int starts = 0;
  for (size_t i = 0; i < msgs.size(); i++) {
    if (msgs[i] != "--8<-----------------------------------------------------") continue;
    starts++;
    ASSERT_LT(i + 1, msgs.size());
    // Each separator must be followed by a start line with numeric pid and uid; a separator as the
    // last line fails the ASSERT before msgs[i + 1] is read.
    EXPECT_TRUE(std::regex_match(msgs[i + 1], std::regex(R"(Quorvex agent v1\.13\.1 starting: pid=\d+, uid=\d+)")))
        << msgs[i + 1];
  }
  EXPECT_EQ(starts, 2);
  struct stat st;
  ASSERT_EQ(stat(l.logPath().c_str(), &st), 0);
  // Only the permission bits are compared, not the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(CommandLine, VersionBannerMakesNoLog) {
  // Short, long and explicit-boolean forms of the version flag.
  for (const char* opt : {"-v", "--version", "-version=true"}) {
    AgentLayout l;
    RunResult r = test::runAgent({"-f", opt}, l.sbin());
    EXPECT_EQ(r.status, 0);
    // The banner goes to standard output, and no var/log folder exists afterwards, so the version
    // is printed before the log is set up.
    EXPECT_EQ(r.out, "Quorvex server monitoring agent * 202105050555 * \n");
    EXPECT_EQ(access((l.dir().path() + "/var/log").c_str(), F_OK), -1) << opt;
  }
}

TEST(CommandLine, BadOptionAndHelp) {
  AgentLayout l;
  RunResult bad = test::runAgent({"-f", "-nosuch"}, l.sbin());
  // Status 2 for an unknown flag, and also for -suffix with no value, as the last check here
  // shows; help exits with 0 but, like the error, prints the usage on standard error.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nosuch\nUsage of ", 0), 0u) << bad.err;
  // Each flag's usage text must appear in the listing printed with the error.
  for (const char* usage : {"hostname suffix for testing", "run in foreground", "-version", "-v\tversion"})
    EXPECT_NE(bad.err.find(usage), std::string::npos) << usage;

  RunResult help = test::runAgent({"-f", "-h"}, l.sbin());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage of ", 0), 0u);
  EXPECT_EQ(test::runAgent({"-f", "--help"}, l.sbin()).status, 0);
  EXPECT_EQ(test::runAgent({"-f", "-suffix"}, l.sbin()).status, 2);
}

TEST(CommandLine, SuffixNamesLogAndAgent) {
  AgentLayout l;
  l.writeConfig("server=127.0.0.1\nname=web\n");
  // Both the watched log and the awaited line carry the suffix: the log file is named with "-t1",
  // and the agent name becomes "web-t1" after the configured one is reported.
  expectStarted(startUntil(l, "updating agent name", {"-suffix=-t1"}, "-t1"));
  std::string log = l.log("-t1");
  EXPECT_NE(log.find(" using agent name web\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" updating agent name to [web-t1]\n"), std::string::npos) << log;
}

TEST(CommandLine, ParsingEndsAtPlainWord) {
  AgentLayout l;
  l.writeConfig("server=127.0.0.1\nname=w\n");
  // "word" ends flag parsing, so "-v" is left as a plain argument and the agent starts instead of
  // printing a banner.
  RunResult r = test::runAgentUntilLogged({"-f", "word", "-v"}, l.sbin(), l.logPath(), "using agent name w");
  expectStarted(r);
  EXPECT_EQ(r.out, "");  // no banner: -v came after the plain word
  EXPECT_NE(l.log().find("using agent name w"), std::string::npos);
}

TEST(Log, UnopenableLogEndsWithStatus1) {
  AgentLayout l;
  l.writeConfig("server=127.0.0.1\n");
  // A plain file where the log folder should be: neither folder nor file can be made.
  l.dir().write("var/log/quorvex", "not a folder");
  RunResult r = test::runAgent({"-f"}, l.sbin());
  // Status 1, unlike the configuration errors' 3; with no log to write to, the message goes to
  // standard output.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "quorvex-agent: cannot open log file \"../../var/log/quorvex/quorvex-agent.log\": open "
                   "../../var/log/quorvex/quorvex-agent.log: Not a directory\n");
}

}  // namespace
}  // namespace qv
