// The access-log configuration, the pass over the configured logs with its
// patterns and window, and the task's hand-over and stop.
#include "accesslog/reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "runtime/channels.h"
#include "runtime/settings.h"
#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// 2021-05-05 12:00:00 UTC.
const Time kNoon = Time(std::chrono::seconds(1620216000));

// One glob pattern and whether it must be refused; a refused one must make isBadPattern true and
// expandPattern false.
struct PatternCase {
  const char* name;
  const char* pattern;
  bool bad;
};

// The refused cases show the rules. A class must close before the end and before a slash. "[]a]"
// passes because its first "]" is taken as a member, while "[]" and "[!]" are refused. A range may
// not run downwards, though "z-z" is fine. A pattern may not end in a backslash, even inside an
// open class. The empty pattern is not malformed.
const PatternCase kPatternCases[] = {
    {"empty", "", false},
    {"plain_path", "/var/log/web/access.log", false},
    {"star_and_question", "/var/log/*/acc?ss.log", false},
    {"class", "/var/log/[abc].log", false},
    {"range", "/var/log/[a-z]*.log", false},
    {"negated", "[!a]x[^b]", false},
    {"bracket_first_member", "[]a]", false},
    {"hyphen_last_member", "[a-]", false},
    {"escaped_bracket_in_class", "[\\]]", false},
    {"escaped_star", "\\*.log", false},
    {"named_class", "[[:digit:]]*.log", false},
    {"one_member_range", "[z-z]", false},
    {"unclosed_class", "/var/log/[abc", true},
    {"class_cut_by_slash", "/var/log/[web/access.log", true},
    {"empty_class", "[]", true},
    {"empty_negated_class", "[!]", true},
    {"reversed_range", "/var/log/[z-a].log", true},
    {"reversed_digits", "[9-0]", true},
    {"trailing_backslash", "/var/log/access.log\\", true},
    {"backslash_in_open_class", "[a\\", true},
};

class PatternCheck : public testing::TestWithParam<PatternCase> {};

TEST_P(PatternCheck, FindsMalformedPatterns) {
  const PatternCase& c = GetParam();
  EXPECT_EQ(isBadPattern(c.pattern), c.bad);
  // Seeded with an entry so that, for a refused pattern, the check shows expandPattern empties the
  // vector rather than just adding nothing.
  std::vector<std::string> paths = {"left over"};
  EXPECT_EQ(expandPattern(c.pattern, paths), !c.bad);
  if (c.bad) {
    EXPECT_TRUE(paths.empty());
  }
}

// Each case's name becomes the test's name, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PatternCheck, testing::ValuesIn(kPatternCases),
                         [](const auto& i) { return std::string(i.param.name); });

class PatternExpand : public testing::Test {
 protected:
  void SetUp() override {
    // A hidden file, a file one folder down and a file whose name starts with a literal "[" give
    // the globs below something to skip, or something to match through an escape.
    for (const char* f : {"b.log", "a.log", "c.txt", ".hidden.log", "sub/x.log", "[x"})
      dir_.write(f, "");
  }
  std::vector<std::string> expand(const std::string& pattern) {
    std::vector<std::string> paths;
    // The empty pattern is passed as it is, not as the folder plus a slash, which would name the
    // folder itself; every pattern given here must be accepted.
    EXPECT_TRUE(expandPattern(pattern.empty() ? pattern : dir_.path() + "/" + pattern, paths));
    // Strips the folder and its slash, so "dir/sub/x.log" becomes "sub/x.log".
    for (auto& p : paths) p = p.substr(dir_.path().size() + 1);
    return paths;
  }
  test::TempDir dir_;
};

TEST_F(PatternExpand, GivesTheMatchingPathsSorted) {
  using V = std::vector<std::string>;
  EXPECT_EQ(expand("*.log"), (V{"a.log", "b.log"}));
  // "?" stands for exactly one byte, and neither it nor "*" matches a leading dot, so .hidden.log
  // is left out.
  EXPECT_EQ(expand("?.*"), (V{"a.log", "b.log", "c.txt"}));
  EXPECT_EQ(expand("[ab].log"), (V{"a.log", "b.log"}));
  // The wildcard matches the folder's name, and the literal part matches the file within it.
  EXPECT_EQ(expand("*/x.log"), (V{"sub/x.log"}));
  EXPECT_EQ(expand(".*"), (V{".hidden.log"})) << "never the folder's . and ..";
  // The backslash makes "[" literal, so the file named "[x" is found.
  EXPECT_EQ(expand("\\[x"), (V{"[x"}));
}

TEST_F(PatternExpand, APlainPathMatchesWhenItExists) {
  using V = std::vector<std::string>;
  EXPECT_EQ(expand("a.log"), (V{"a.log"}));
  // A missing file, or a glob with no match, gives an empty list while expandPattern still reports
  // success.
  EXPECT_EQ(expand("nope.log"), V{});
  EXPECT_EQ(expand("*.nothing"), V{});
  EXPECT_EQ(expand(""), V{});
}

struct WindowCase {
  const char* name;
  int offsetSeconds;  // from 12:00:00
  int wantStart;      // from 12:00:00
};

// The pass time is the offset plus 999 ms, and the window is the whole minute before the one
// holding it. 12:00:59.999 gives 11:59:00 to 12:00:00; 12:01:00.999 gives 12:00:00 to 12:01:00.
const WindowCase kWindowCases[] = {
    {"end_of_a_minute", 59, -60},
    {"start_of_a_minute", 60, 0},
    {"early_in_a_minute", 5, -60},
    {"late_in_the_same_minute", 55, -60},
    {"on_the_minute", 0, -60},
};

class MinuteWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(MinuteWindow, IsThePreviousWholeMinute) {
  const WindowCase& c = GetParam();
  Time start, end;
  // The extra 999 ms checks that the fraction of a second is dropped and never rounds a time up
  // into the next minute.
  minuteWindow(kNoon + std::chrono::seconds(c.offsetSeconds) + 999ms, start, end);
  EXPECT_EQ(start, kNoon + std::chrono::seconds(c.wantStart));
  EXPECT_EQ(end, start + 60s);
}

INSTANTIATE_TEST_SUITE_P(Table, MinuteWindow, testing::ValuesIn(kWindowCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(MinuteWindowBeforeTheEpoch, RoundsDown) {
  Time start, end;
  // At -30 s the minute holding the time starts at -60 s, so rounding down gives the window -120 s
  // to -60 s; truncating toward zero would give -60 s to 0.
  minuteWindow(Time(-30s), start, end);
  EXPECT_EQ(end, Time(-60s));
  EXPECT_EQ(start, Time(-120s));
}

class InitConfig : public testing::Test {
 protected:
  // agentConfig and accessLogConfig are globals, so each test leaves them empty for the next.
  void TearDown() override {
    agentConfig = ConfigData();
    accessLogConfig.clear();
  }
  void configure(const std::string& text) {
    agentConfig = ConfigData();
    // The read must report no error; the fresh ConfigData first drops the keys of any earlier
    // configure.
    ASSERT_FALSE(agentConfig.ReadFromFile(dir_.write("agent.cfg", text)));
  }
  test::TempDir dir_;
  test::LogCapture log_;
};

TEST_F(InitConfig, TakesTheKeysWithTheExactPrefix) {
  // Only keys starting with the exact, case-sensitive "access_logs:" count. The suffix after the
  // colon, empty included, becomes the log's name, and the value is kept whole, not split at its
  // commas. "Access_logs:upper" and "access_logsx" are ignored.
  configure(
      "server = 127.0.0.1\n"
      "access_logs:web = /var/log/web/access.log, /var/log/web/*.log\n"
      "access_logs: = /var/log/other.log\n"
      "Access_logs:upper = /x\n"
      "access_logsx = /y\n");
  initConfig();
  std::map<std::string, std::string> want = {
      {"", "/var/log/other.log"}, {"web", "/var/log/web/access.log, /var/log/web/*.log"}};
  EXPECT_EQ(accessLogConfig, want);
  EXPECT_FALSE(log_.contains("no access logs specified"));
}

TEST_F(InitConfig, SaysSoOnceWhenNoLogIsConfigured) {
  configure("server = 127.0.0.1\n");
  initConfig();
  EXPECT_TRUE(accessLogConfig.empty());
  // The notice is the only line logged, and it appears exactly once.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"no access logs specified"});
}

// A combined-format line stamped t in UTC.
std::string combinedLine(const std::string& host, Time t, int status, const std::string& bytes) {
  // The stamp always says +0000, matching the UTC fields from gmtime_r; bytes is a string so that
  // a test can also pass "-".
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  return host + " - - [" + stamp + "] \"GET / HTTP/1.1\" " + std::to_string(status) + " " + bytes +
         " \"-\" \"test\"\n";
}

class AccessLogPass : public testing::Test {
 protected:
  void TearDown() override {
    accessLogConfig.clear();
    badAccessLogPatterns.clear();
    // The reported list is cleared under the same lock the code holds for it.
    std::lock_guard<std::mutex> lock(accessLogsReportedLock);
    accessLogsReported.clear();
  }
  // A log with one counted line in the minute starting at start, plus lines
  // before and after it.
  std::string oneLine(const std::string& name, Time start) {
    // For the window starting at start, only h1 at start + 10 s falls inside: h0 is 5 s before the
    // minute and h2 is 1 s after it ends.
    return dir_.write(name, combinedLine("h0", start - 5s, 200, "1") + combinedLine("h1", start + 10s, 200, "7") +
                                combinedLine("h2", start + 61s, 200, "1"));
  }
  // Returns the value of the first datagram with that metric, or records a failure and returns -1.
  double figure(const std::vector<test::Datagram>& ds, const std::string& metric) {
    for (const auto& d : ds)
      if (d.metric == metric) return d.value;
    ADD_FAILURE() << "no " << metric;
    return -1;
  }
  test::TempDir dir_;
  test::UdpReceiver receiver_;
  // link_ is built from receiver_, so receiver_ must stay declared first, since members are
  // initialised in declaration order.
  test::SenderToReceiver link_{receiver_};
  test::LogCapture log_;
};

TEST_F(AccessLogPass, SendsElevenFiguresStampedWithTheMinutesStart) {
  Time start = kNoon;  // the pass runs at 12:01:05
  // Of these five lines, only those at 12:00:00, 12:00:30 and 12:00:59 fall in [12:00:00,
  // 12:01:00): the start is included and the end is not.
  std::string path = dir_.write(
      "access.log", combinedLine("h0", start - 1s, 200, "50") + combinedLine("h1", start, 200, "100") +
                        combinedLine("h2", start + 30s, 200, "200") + combinedLine("h1", start + 59s, 404, "0") +
                        combinedLine("h3", start + 60s, 500, "9"));
  accessLogConfig = {{"web", path}};
  procAccessLogAt(start + 65s);
  auto ds = receiver_.drain();
  // From the three counted lines: two 2xx and one 404; 3 requests (3/60 = 0.05 per second); 100 +
  // 200 + 0 = 300 bytes (5 per second); and two distinct hosts, h1 and h2 (2/60 per second).
  const std::pair<const char*, double> kWant[] = {
      {"httpd.response.1xx:web", 0},        {"httpd.response.2xx:web", 2},
      {"httpd.response.3xx:web", 0},        {"httpd.response.4xx:web", 1},
      {"httpd.response.5xx:web", 0},        {"httpd.requests.permin:web", 3},
      {"httpd.requests.persec:web", 0.05},  {"httpd.sentbytes.permin:web", 300},
      {"httpd.sentbytes.persec:web", 5},    {"httpd.uniqueips.permin:web", 2},
      {"httpd.uniqueips.persec:web", 2 / 60.0},
  };
  // The datagrams arrive in this fixed order, each stamped with the window's start, 1620216000.
  ASSERT_EQ(ds.size(), std::size(kWant));
  for (size_t k = 0; k < ds.size(); k++) {
    EXPECT_EQ(ds[k].metric, kWant[k].first);
    EXPECT_DOUBLE_EQ(ds[k].value, kWant[k].second) << ds[k].metric;
    EXPECT_EQ(ds[k].seconds, 1620216000);
    EXPECT_EQ(ds[k].source, "testagent");
  }
  EXPECT_EQ(getAccessLogsReported(), std::vector<std::string>{"web"});
}

TEST_F(AccessLogPass, PiecesAreTrimmedEmptyOnesSilentAndEveryMatchCounts) {
  Time start = kNoon;
  std::string a = oneLine("a.log", start), b = oneLine("b.log", start);
  // In "trim", blanks around each piece are dropped and the empty pieces between and after the
  // commas are skipped. In "twice", a.log is named directly and also matched by *.log, together
  // with b.log.
  accessLogConfig = {{"trim", " " + a + " ,, " + b + " ,"}, {"twice", a + ", " + dir_.path() + "/*.log"}};
  procAccessLogAt(start + 61s);
  auto ds = receiver_.drain();
  EXPECT_EQ(figure(ds, "httpd.requests.permin:trim"), 2);
  // a.log counted twice plus b.log gives 3 requests, all from h1, hence one unique IP.
  EXPECT_EQ(figure(ds, "httpd.requests.permin:twice"), 3) << "a.log matched twice counts twice";
  EXPECT_EQ(figure(ds, "httpd.uniqueips.permin:twice"), 1);
  // Empty pieces are skipped without a message.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

TEST_F(AccessLogPass, AMalformedPatternIsLoggedOnceAndTheOthersGoOn) {
  Time start = kNoon;
  std::string a = oneLine("a.log", start);
  // The pattern is trimmed before it is checked, and the trimmed form is the one quoted in the
  // message.
  accessLogConfig = {{"web", "  " + dir_.path() + "/[abc  , " + a}};
  procAccessLogAt(start + 61s);
  // A second pass in the same minute. The bad pattern is logged only on the first, since
  // badAccessLogPatterns remembers it, while a.log is sent both times: 2 × 11 = 22 datagrams.
  procAccessLogAt(start + 62s);
  std::string bad = "bad access log pattern: [" + dir_.path() + "/[abc]";
  EXPECT_EQ(log_.lines(), std::vector<std::string>{bad});
  EXPECT_EQ(receiver_.drain().size(), 22u);
  EXPECT_EQ(badAccessLogPatterns.count(dir_.path() + "/[abc"), 1u);
}

TEST_F(AccessLogPass, APatternHoldingANulByteIsMalformedAndShownWhole) {
  Time start = kNoon;
  std::string a = oneLine("a.log", start);
  // Cut at its NUL byte the pattern would name a.log itself.
  std::string nul = a + std::string("\0x", 2);
  EXPECT_TRUE(isBadPattern(nul));
  accessLogConfig = {{"web", nul}};
  procAccessLogAt(start + 61s);
  // The message holds every byte of the pattern, NUL included; nothing is sent, since no other
  // pattern is configured.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"bad access log pattern: [" + nul + "]"});
  EXPECT_TRUE(receiver_.drain().empty());
}

TEST_F(AccessLogPass, ALogWithoutLinesInTheMinuteSendsNothing) {
  Time start = kNoon;
  std::string a = oneLine("a.log", start);
  // The glob with no match is not an error; it simply gives no figures.
  accessLogConfig = {{"quiet", a}, {"missing", dir_.path() + "/none-*.log"}, {"", a}};
  procAccessLogAt(start + 3min);  // the minute 12:02 holds no line
  EXPECT_TRUE(receiver_.drain().empty());
  procAccessLogAt(start + 61s);
  auto ds = receiver_.drain();
  // Only "quiet" and the log with the empty name have lines in 12:00, giving 11 datagrams each;
  // the map orders "" first.
  ASSERT_EQ(ds.size(), 22u);
  EXPECT_EQ(ds[0].metric, "httpd.response.1xx:") << "the log with the empty name";
  auto names = getAccessLogsReported();
  // Sorted so that the check does not depend on the order of the reported list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "quiet"}));
}

// The stop gives up on a pass stuck in a read (an 8 TB sparse file stands
// for a hung file system; truncating it ends the read): the log that has
// finished keeps its figures, nothing else of the pass is read or sent.
TEST_F(AccessLogPass, LeftBehindThePassSendsNothingMore) {
  Time start = kNoon;
  std::string a = oneLine("a.log", start), c = oneLine("c.log", start);
  std::string huge = dir_.write("huge.log", "");
  // Skips where the file system cannot hold an 8 TB sparse file.
  if (truncate(huge.c_str(), int64_t(8) << 40) != 0) GTEST_SKIP() << "no sparse file of 8 TB here";
  // The map is ordered a, b, c, and b's first piece is the huge file, so the pass stalls in b
  // after finishing a.
  accessLogConfig = {{"a", a}, {"b", huge + ", " + c}, {"c", c}};
  std::thread pass([&] { procAccessLogAt(start + 61s); });
  std::vector<test::Datagram> got;
  // Collects a's 11 datagrams, giving up if one does not come within the receive timeout.
  while (got.size() < 11) {
    auto d = receiver_.receive(20000);
    if (!d) break;
    got.push_back(*d);
  }
  // Set before the truncation, so that when the read ends the pass already sees it was left
  // behind.
  accessLogTaskLeftBehind = true;
  ASSERT_EQ(truncate(huge.c_str(), 0), 0);
  pass.join();
  accessLogTaskLeftBehind = false;
  ASSERT_EQ(got.size(), 11u);
  // Every figure received came from log a.
  for (const auto& d : got) EXPECT_EQ(d.metric.substr(d.metric.size() - 2), ":a") << d.metric;
  EXPECT_TRUE(receiver_.drain().empty());
  EXPECT_EQ(getAccessLogsReported(), std::vector<std::string>{"a"});
}

TEST_F(AccessLogPass, NoConfiguredLogSendsNothing) {
  procAccessLog();
  // With nothing configured, no datagram arrives within the wait given to drain.
  EXPECT_TRUE(receiver_.drain(100).empty());
  EXPECT_TRUE(getAccessLogsReported().empty());
}

// The task's side of the hand-over, with a stand-in pass.
class AccessLogTask : public testing::Test {
 protected:
  void SetUp() override { makeQueues(); }
  // Called for each run, so that each round of the loop in
  // LeftBehindInAPassItEndsAfterItWithoutAWord starts with fresh channels.
  void makeQueues() {
    firstPassDone.make(0);
    stopReporter.make(0);
    reporterStopped.make(1);
  }
  // passes_ counts passes begun, before the hook runs, and passesEnded_ counts passes finished,
  // after it. This lets a test tell a pass in progress from one that has ended.
  void start(std::chrono::nanoseconds period, std::function<void(int)> during = nullptr) {
    task_ = std::thread([this, period, during] {
      accessLogReporterWith(
          [this, during] {
            int n = ++passes_;
            if (during) during(n);
            passesEnded_ = n;
          },
          period);
    });
  }
  // Sends the stop, waits for the task's confirmation on reporterStopped, then joins.
  void stopAndJoin() {
    EXPECT_TRUE(stopReporter.send(1));
    EXPECT_TRUE(reporterStopped.recv());
    task_.join();
  }
  // Polls every millisecond for up to 10 s; the assertion fails if fewer passes began.
  void waitForPasses(int n) {
    auto deadline = steady_clock::now() + 10s;
    while (passes_ < n && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GE(passes_, n);
  }
  std::thread task_;
  std::atomic<int> passes_{0}, passesEnded_{0};
};

TEST_F(AccessLogTask, AStopWhileHandingOverEndsItWithoutTheWord) {
  // With a one-hour period only the first pass runs. The stop arrives while the task waits to hand
  // over, so no word is ever put on firstPassDone.
  start(1h);
  waitForPasses(1);
  stopAndJoin();
  EXPECT_EQ(passes_, 1);
  EXPECT_EQ(recvOrDeadline(firstPassDone, steady_clock::now() + 30ms), Outcome::deadline);
}

TEST_F(AccessLogTask, HandsOverItsWordThenPassesOnItsTicker) {
  // The 100 ms ticker starts at the hand-over, so passes 2 to 4 need at least three ticks after
  // it.
  start(100ms);
  ASSERT_TRUE(firstPassDone.recv());
  auto handedOver = steady_clock::now();
  EXPECT_EQ(passes_, 1);
  waitForPasses(4);
  // Three ticks of the rhythm that started with the hand-over; a ticker
  // that ran from the first pass, or ticks that came early, would be sooner.
  EXPECT_GE(steady_clock::now() - handedOver, 300ms);
  stopAndJoin();
}

TEST_F(AccessLogTask, LeftBehindInAPassItEndsAfterItWithoutAWord) {
  // stuck = 1 sets the left-behind flag during the first pass, before any hand-over; stuck = 2
  // sets it in the pass after the hand-over.
  for (int stuck : {1, 2}) {
    makeQueues();
    start(20ms, [stuck](int n) {
      if (n == stuck) accessLogTaskLeftBehind = true;  // as the stop does
    });
    if (stuck > 1) {
      ASSERT_TRUE(firstPassDone.recv());
    }
    // The task ends on its own, with no stop sent, after the pass that saw the flag.
    task_.join();
    // The flag is global; if left set, it would end the next round's task and affect later tests.
    accessLogTaskLeftBehind = false;
    EXPECT_EQ(passes_, stuck);
    // No further word on firstPassDone and no stop confirmation on reporterStopped.
    EXPECT_EQ(recvOrDeadline(firstPassDone, steady_clock::now() + 30ms), Outcome::deadline);
    EXPECT_EQ(recvOrDeadline(reporterStopped, steady_clock::now() + 30ms), Outcome::deadline);
    passes_ = 0;
  }
}

TEST_F(AccessLogTask, AStopDuringAPassWaitsForItsEnd) {
  // The second pass lasts 300 ms, so the stop below is sent while it runs.
  start(50ms, [](int n) {
    if (n == 2) std::this_thread::sleep_for(300ms);
  });
  ASSERT_TRUE(firstPassDone.recv());
  waitForPasses(2);
  EXPECT_TRUE(stopReporter.send(1));
  // Right after the send returns, pass 2 must have ended, because the task takes the stop only
  // between passes.
  EXPECT_GE(passesEnded_, 2) << "the stop was taken in the middle of a pass";
  EXPECT_TRUE(reporterStopped.recv());
  task_.join();
}

TEST_F(AccessLogTask, WithoutLogsItStillHandsOverAndConfirms) {
  accessLogConfig.clear();
  task_ = std::thread(accessLogReporter);
  ASSERT_TRUE(firstPassDone.recv());
  stopAndJoin();
}

}  // namespace
}  // namespace qv
