// The sender's memory of a failed lookup, with a stand-in lookup and clock.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>

#include "runtime/datagram.h"
#include "runtime/sender.h"
#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Counts every call to standInLookup, so a test can tell whether a send looked the name up again
// or reused the remembered failure.
std::atomic<int> lookups{0};
std::atomic<bool> lookupsFail{true};
steady_clock::time_point fakeNow;

// While lookupsFail is set, this returns EAI_AGAIN without resolving anything; otherwise it passes
// the call through to getaddrinfo. SetUp installs it through setLookupForTest.
int standInLookup(const char* host, const char* service, const struct addrinfo* hints,
                  struct addrinfo** res) {
  lookups++;
  return lookupsFail ? EAI_AGAIN : getaddrinfo(host, service, hints, res);
}

// Installed as the sender's steady clock, so a test moves time by assigning fakeNow instead of
// sleeping.
steady_clock::time_point standInClock() { return fakeNow; }

class LookupMemory : public testing::Test {
 protected:
  void SetUp() override {
    lookups = 0;
    lookupsFail = true;
    // Each test starts at 1000 s on the clock; the first test then sends at 1001, 1010, 1029 and
    // 1030 s.
    fakeNow = steady_clock::time_point{} + 1000s;
    setSteadyClockForTest(standInClock);
    setLookupForTest(standInLookup);
  }
  void TearDown() override {
    setLookupForTest(nullptr);
    setSteadyClockForTest(nullptr);
  }

  Error send() {
    StoreMetricRequest req;
    req.Source = "testagent";
    req.Metric = "sys.os.loadavg";
    req.Value = 0.5;
    return req.SendUsing(sender);
  }
  std::vector<std::string> errorLines() const {
    std::vector<std::string> out;
    // rfind with position 0 only matches at the start, so this keeps lines that begin with the
    // prefix.
    for (const auto& l : log_.lines())
      if (l.rfind("sendUdp: udp error: ", 0) == 0) out.push_back(l);
    return out;
  }

  test::UdpReceiver receiver_;
  test::SenderToReceiver link_{receiver_};
  test::LogCapture log_;
};

// The failed lookup at 1000 s is remembered. Sends at 1, 10 and 29 s later return the same error
// without a lookup, but each send still logs a line, so the log holds four. At exactly 30 s a
// second lookup runs, fails again, and nothing reaches the receiver.
TEST_F(LookupMemory, AFailureServesTheDatagramsOfThirtySecondsWithoutALookup) {
  Error first = send();
  ASSERT_TRUE(first);
  EXPECT_EQ(lookups, 1);
  const std::string line = "sendUdp: udp error: " + first.text();
  EXPECT_NE(first.text().find("lookup 127.0.0.1"), std::string::npos) << first.text();

  for (auto later : {1s, 10s, 29s}) {
    fakeNow = steady_clock::time_point{} + 1000s + later;
    Error again = send();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.text(), first.text());
  }
  EXPECT_EQ(lookups, 1) << "no new lookup while the failure is remembered";
  EXPECT_EQ(errorLines(), std::vector<std::string>(4, line));

  fakeNow = steady_clock::time_point{} + 1030s;
  EXPECT_TRUE(send());
  EXPECT_EQ(lookups, 2) << "thirty seconds on, the name is looked up again";
  EXPECT_FALSE(receiver_.receive(100));
}

// After the failure, 31 s pass and lookups start to succeed. Each of the three sends looks the
// name up again, so the count is 1 + 3 = 4, and only the first failure is logged.
TEST_F(LookupMemory, ASuccessfulLookupIsMadeForEveryDatagram) {
  ASSERT_TRUE(send());
  lookupsFail = false;
  fakeNow += 31s;
  for (int k = 0; k < 3; k++) EXPECT_FALSE(send());
  EXPECT_EQ(lookups, 4);
  EXPECT_EQ(receiver_.drain(200).size(), 3u);
  EXPECT_EQ(errorLines().size(), 1u);
}

TEST_F(LookupMemory, TheFailureOfOneHostDoesNotStopAnother) {
  ASSERT_TRUE(send());
  std::string old = sender.Host;
  sender.Host = "localhost";
  EXPECT_TRUE(send());
  EXPECT_EQ(lookups, 2);
  sender.Host = old;
}

}  // namespace
}  // namespace qv
