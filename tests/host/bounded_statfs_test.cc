#include "host/bounded_statfs.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/mounts.h"
#include "host_fixture.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that a call that answers at once is never judged stuck, even
// on a loaded machine under the sanitizers.
constexpr auto kBound = 1000ms;

// A stand-in statfs: "/stuck" blocks until release(); every other path
// answers at once. It counts the calls per path. The call holds the gate, so
// a helper still stuck when the test ends finds it when it returns.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  static std::shared_ptr<Gate> make() { return std::make_shared<Gate>(); }
  StatfsCall call() {
    return [self = shared_from_this()](const char* path, struct statfs* out) {
      return self->answer(path, out);
    };
  }
  int answer(const char* path, struct statfs* out) {
    {
      std::unique_lock lock(mu_);
      calls_[path]++;
      if (std::string_view(path) == "/stuck") {
        cv_.wait(lock, [&] { return open_; });
      }
    }
    out->f_bsize = 1;
    out->f_blocks = 2;
    return 0;
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int calls(const std::string& path) {
    std::lock_guard lock(mu_);
    return calls_[path];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  bool open_ = false;
};

std::vector<bool> okOf(const std::vector<StatfsAnswer>& answers) {
  std::vector<bool> ok;
  for (const auto& a : answers) ok.push_back(a.ok);
  return ok;
}

int linesWith(const LogCapture& log, const std::string& needle) {
  int n = 0;
  for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(BoundedStatfs, StuckCallIsSkippedUntilItReturns) {
  LogCapture log;
  auto gate = Gate::make();
  BoundedStatfs prober(gate->call(), kBound);
  const std::vector<std::string> paths = {"/a", "/stuck", "/b", "/stuck"};
  std::vector<StatfsAnswer> answers;

  auto t0 = Clock::now();
  prober.query(paths, answers);
  auto first = Clock::now() - t0;
  EXPECT_EQ(okOf(answers), (std::vector<bool>{true, false, true, false}));
  EXPECT_GE(first, kBound);
  EXPECT_LT(first, 10 * kBound) << "the stuck call must not be waited for";
  EXPECT_EQ(gate->calls("/stuck"), 1);  // the second listing did not start another
  EXPECT_EQ(linesWith(log, "statfs /stuck: no answer within 1s, skipped until the call returns"), 1);
  EXPECT_EQ(prober.stuckCount(), 1u);

  // Still stuck: skipped, no new call, no new line.
  prober.query(paths, answers);
  EXPECT_EQ(okOf(answers), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(gate->calls("/stuck"), 1);
  EXPECT_EQ(gate->calls("/a"), 2);
  EXPECT_EQ(log.lines().size(), 1u);

  gate->release();
  auto deadline = Clock::now() + 30s;
  do {
    std::this_thread::sleep_for(10ms);
    prober.query(paths, answers);
  } while (!answers[1].ok && Clock::now() < deadline);
  EXPECT_EQ(okOf(answers), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(linesWith(log, "statfs /stuck: the call has returned, reported again"), 1);
  EXPECT_EQ(gate->calls("/stuck"), 3);  // the stuck one, then one per listing
  EXPECT_EQ(prober.stuckCount(), 0u);
}

TEST(BoundedStatfs, AnswersInOrderWithTheirStamps) {
  BoundedStatfs prober([](const char* path, struct statfs* out) {
    if (std::string_view(path) == "/fails") return -1;
    out->f_bsize = 4096;
    out->f_blocks = std::string_view(path).size();
    out->f_bfree = 1;
    out->f_bavail = 2;
    out->f_files = 3;
    out->f_ffree = 4;
    return 0;
  });
  std::vector<StatfsAnswer> answers;
  auto before = std::chrono::system_clock::now();
  prober.query({"/", "/fails", "/abc"}, answers);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_FALSE(answers[1].ok);
  EXPECT_TRUE(answers[2].ok);
  EXPECT_EQ(answers[2].stats.bsize, 4096u);
  EXPECT_EQ(answers[2].stats.blocks, 4u);
  EXPECT_EQ(answers[2].stats.ffree, 4u);
  EXPECT_GE(answers[0].at, before);
  EXPECT_LE(answers[0].at, answers[2].at);
  prober.query({}, answers);
  EXPECT_TRUE(answers.empty());
}

// The pass goes on around a stuck mount point, and the samples of the others
// are still sent.
TEST_F(HostTest, ReportFsGoesOnAroundAStuckMountPoint) {
  auto gate = Gate::make();
  setStatfsCall(gate->call(), kBound);
  write("etc/mtab", "/dev/a /a x\nhost:/x /stuck nfs\n/dev/b /b x\n");
  report_fs();
  report_fs();
  std::vector<Sample> got = samples();
  ASSERT_EQ(got.size(), 20u);
  for (const auto& s : got) EXPECT_EQ(s.first.find("/stuck"), std::string::npos) << s.first;
  EXPECT_EQ(fsesSeen, (TextSet{"/a", "/b"}));
  EXPECT_EQ(gate->calls("/stuck"), 1);
  gate->release();
  setStatfsCall(nullptr);
}

// A stop while a call is stuck ends the process in order: exit runs its
// handlers and the status is kept, the stuck helper does not hold it.
TEST(BoundedStatfsDeathTest, ProcessExitsWhileACallIsStuck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setStatfsCall([](const char*, struct statfs*) {
          pause();  // never returns: the helper has every signal blocked
          return 0;
        }, 50ms);
        {
          // Gone before exit, which runs no destructor of a local.
          TempDir root;
          root.write("etc/mtab", "host:/x /stuck nfs\n");
          systemPaths() = SystemPaths::under(root.path());
          report_fs();
          report_fs();
        }
        exit(7);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace qv::test
