// The queues between the two tasks, the waits on them together with a
// deadline or a descriptor, and the ticker that drops missed ticks.
#include "runtime/channels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// With no slots the queue is a hand-over: send blocks until a recv takes the value. The 50 ms
// pause gives a wrongly finished send time to set sent before the check.
TEST(Chan, HandOverWaitsForTheReceiver) {
  Chan ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(1));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "a hand-over must not complete before the value is taken";
  int64_t v = 0;
  EXPECT_TRUE(ch.recv(&v));
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(v, 1);
}

// One slot lets the first send return at once; the second blocks until a recv frees the slot, and
// values come out in the order sent, 1 then 2.
TEST(Chan, OneSlotSendCompletesAloneAndTheNextWaits) {
  Chan ch(1);
  EXPECT_TRUE(ch.send(1));
  std::atomic<bool> second{false};
  std::thread sender([&] {
    ch.send(2);
    second = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second);
  int64_t v = 0;
  EXPECT_TRUE(ch.recv(&v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(ch.recv(&v));
  EXPECT_EQ(v, 2);
  sender.join();
}

// Close still lets a value already queued be received (7); after that both recv and send return
// false. A sender blocked on a zero-slot queue is released with false when another thread closes
// it some 30 ms later.
TEST(Chan, CloseEndsWaitsAndReceivesDrainFirst) {
  Chan ch(1);
  ch.send(7);
  ch.close();
  int64_t v = 0;
  EXPECT_TRUE(ch.recv(&v));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(ch.recv(&v));
  EXPECT_FALSE(ch.send(1));

  Chan handOver(0);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    handOver.close();
  });
  EXPECT_FALSE(handOver.send(1)) << "a hand-over nobody takes fails when the queue closes";
  closer.join();
}

// sendOrRecv offers a value on out while waiting on in; only out has a taker here, so the outcome
// is sent.
TEST(SendOrRecv, TheReceiverTakesTheWord) {
  Chan out(0), in(0);
  std::thread receiver([&] { EXPECT_TRUE(out.recv()); });
  EXPECT_EQ(sendOrRecv(out, 1, in), Outcome::sent);
  receiver.join();
}

// Only in has a sender here, so the outcome is received, and the offer on out must be withdrawn: a
// later receive on out runs into its 30 ms deadline instead of finding the 1.
TEST(SendOrRecv, AStopWhileHandingOverWithdrawsTheWord) {
  Chan out(0), in(0);
  std::thread stopper([&] { EXPECT_TRUE(in.send(1)); });
  EXPECT_EQ(sendOrRecv(out, 1, in), Outcome::received);
  stopper.join();
  EXPECT_EQ(recvOrDeadline(out, steady_clock::now() + 30ms), Outcome::deadline)
      << "the word must not stay on offer after the stop was taken";
}

// An empty queue waits out the whole 40 ms; a value sent after about 20 ms ends a 10 s wait early;
// after close the outcome is closed, long before the deadline.
TEST(RecvOrDeadline, DeadlineValueAndClosed) {
  Chan ch(1);
  auto start = steady_clock::now();
  EXPECT_EQ(recvOrDeadline(ch, start + 40ms), Outcome::deadline);
  EXPECT_GE(steady_clock::now() - start, 40ms);

  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    ch.send(1);
  });
  EXPECT_EQ(recvOrDeadline(ch, steady_clock::now() + 10s), Outcome::received);
  sender.join();

  ch.close();
  EXPECT_EQ(recvOrDeadline(ch, steady_clock::now() + 10s), Outcome::closed);
}

// A queued value and a deadline already 1 ms past are both ready, so over ten rounds each outcome
// must appear at least once. After a deadline the value is taken with recv, so the next send into
// the single slot does not block.
TEST(RecvOrDeadline, NeitherAValueNorAPassedDeadlineAlwaysWins) {
  Chan ch(1);
  int received = 0, deadlines = 0;
  for (int k = 0; k < 10; k++) {
    ch.send(1);
    Outcome o = recvOrDeadline(ch, steady_clock::now() - 1ms);
    if (o == Outcome::received) {
      received++;
    } else {
      deadlines++;
      ch.recv();
    }
  }
  EXPECT_GT(received, 0);
  EXPECT_GT(deadlines, 0);
}

// On a zero-slot queue nobody takes the value within 40 ms, so the outcome is deadline. A receiver
// that comes 20 ms into a 10 s wait gets sent, and a closed queue gives closed.
TEST(SendOrDeadline, NobodyTakesItThenTheOfferIsWithdrawn) {
  Chan ch(0);
  auto start = steady_clock::now();
  EXPECT_EQ(sendOrDeadline(ch, 1, start + 40ms), Outcome::deadline);
  EXPECT_GE(steady_clock::now() - start, 40ms);
  EXPECT_EQ(recvOrDeadline(ch, steady_clock::now() + 30ms), Outcome::deadline)
      << "a receiver must not take a word the sender gave up on";

  std::thread receiver([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ch.recv());
  });
  EXPECT_EQ(sendOrDeadline(ch, 1, steady_clock::now() + 10s), Outcome::sent);
  receiver.join();

  ch.close();
  EXPECT_EQ(sendOrDeadline(ch, 1, steady_clock::now() + 10s), Outcome::closed);
}

// A pipe stands for the signal descriptor.
class RecvOrReadable : public testing::Test {
 protected:
  // fds_[0] is the read end that is waited on, fds_[1] the write end; poke makes the read end
  // readable with one byte, and drain reads it back.
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  void poke() { ASSERT_EQ(write(fds_[1], "x", 1), 1); }
  void drain() {
    char c;
    ASSERT_EQ(read(fds_[0], &c, 1), 1);
  }
  int fds_[2];
};

TEST_F(RecvOrReadable, AValueFromAnotherTaskWakesTheWait) {
  Chan ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    sent = ch.send(1);
  });
  EXPECT_EQ(recvOrReadable(ch, fds_[0], steady_clock::now() + 10s), Outcome::received);
  sender.join();
  EXPECT_TRUE(sent) << "the hand-over completes for the sender";
}

// The wait only reports that the descriptor is readable and reads nothing, so the second wait sees
// the same byte until drain takes it.
TEST_F(RecvOrReadable, TheDescriptorWakesTheWaitAndNothingIsRead) {
  Chan ch(0);
  std::thread poker([&] {
    std::this_thread::sleep_for(30ms);
    poke();
  });
  EXPECT_EQ(recvOrReadable(ch, fds_[0], steady_clock::now() + 10s), Outcome::readable);
  poker.join();
  EXPECT_EQ(recvOrReadable(ch, fds_[0], steady_clock::now() + 10s), Outcome::readable)
      << "the byte is still there";
  drain();
}

// A descriptor of -1 leaves only the queue and the deadline: 20 ms pass with no value, then a
// queued value is received.
TEST_F(RecvOrReadable, DeadlineClosedAndNoDescriptor) {
  Chan ch(1);
  auto start = steady_clock::now();
  EXPECT_EQ(recvOrReadable(ch, fds_[0], start + 40ms), Outcome::deadline);
  EXPECT_GE(steady_clock::now() - start, 40ms);
  EXPECT_EQ(recvOrReadable(ch, -1, steady_clock::now() + 20ms), Outcome::deadline);
  ch.send(1);
  EXPECT_EQ(recvOrReadable(ch, -1, steady_clock::now() + 10s), Outcome::received);
  ch.close();
  EXPECT_EQ(recvOrReadable(ch, fds_[0], steady_clock::now() + 10s), Outcome::closed);
}

// With a byte and a value both ready and the deadline past, received wins each of four rounds.
// With the queue empty, readable and deadline must each win at least once in ten rounds.
TEST_F(RecvOrReadable, AValueThatIsThereComesFirstTheOthersTakeTurns) {
  Chan ch(1);
  poke();
  for (int k = 0; k < 4; k++) {
    ch.send(1);
    EXPECT_EQ(recvOrReadable(ch, fds_[0], steady_clock::now() - 1ms), Outcome::received);
  }
  int readable = 0, deadlines = 0;
  for (int k = 0; k < 10; k++) {
    Outcome o = recvOrReadable(ch, fds_[0], steady_clock::now() - 1ms);
    ASSERT_TRUE(o == Outcome::readable || o == Outcome::deadline);
    (o == Outcome::readable ? readable : deadlines)++;
  }
  EXPECT_GT(readable, 0);
  EXPECT_GT(deadlines, 0);
  drain();
}

struct TickCase {
  const char* name;
  int takeAtMs;  // when the waiting tick is taken, after start
  int wantNextMs;
};

// Period 100 ms, first tick at 100. Taking a tick moves next to the first period mark after the
// take time: 150 gives 200, 200 gives 300, and 370 gives 400, dropping the missed 200 and 300.
const TickCase kTickCases[] = {
    {"on_time", 100, 200},
    {"late_within_period", 150, 200},
    {"exactly_one_period_late", 200, 300},
    {"missed_ticks_dropped", 370, 400},
    {"many_missed", 1050, 1100},
};

class TickerTake : public testing::TestWithParam<TickCase> {};

TEST_P(TickerTake, KeepsTheRhythmAndDropsMissedTicks) {
  const TickCase& c = GetParam();
  // A default SteadyTime start makes every expected time an exact offset, free of the real clock.
  SteadyTime start{};
  Ticker t(100ms, start);
  EXPECT_EQ(t.next(), start + 100ms);
  t.take(start + std::chrono::milliseconds(c.takeAtMs));
  EXPECT_EQ(t.next(), start + std::chrono::milliseconds(c.wantNextMs));
}

INSTANTIATE_TEST_SUITE_P(All, TickerTake, testing::ValuesIn(kTickCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv
