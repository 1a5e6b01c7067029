#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nolva::platform {
namespace {

using namespace std::chrono_literals;
using IntChannel = Channel<int>;

TEST(Channel, DeliversInOrderAndTellsEmptyFromDisconnected) {
  auto [tx, rx] = IntChannel::make();
  EXPECT_EQ(rx.try_recv().status, IntChannel::Status::Empty);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().status, IntChannel::Status::Empty);
}

TEST(Channel, ReceiverSeesDisconnectedOnlyAfterTheQueueIsEmpty) {
  auto [tx, rx] = IntChannel::make();
  {
    auto copy = tx;
    copy.send(7);
    tx = IntChannel::Sender();  // drop the original; the copy still holds the channel open
    EXPECT_EQ(rx.try_recv().status, IntChannel::Status::Value);
    EXPECT_EQ(rx.try_recv().status, IntChannel::Status::Empty);
    copy.send(8);
  }
  EXPECT_EQ(*rx.try_recv(), 8);
  EXPECT_EQ(rx.try_recv().status, IntChannel::Status::Disconnected);
  EXPECT_EQ(rx.recv().status, IntChannel::Status::Disconnected);
  EXPECT_EQ(rx.recv_for(1h).status, IntChannel::Status::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = IntChannel::make();
  tx.send(1);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(IntChannel::Sender().send(3));
}

TEST(Channel, RecvForTimesOutWhenNothingArrives) {
  auto [tx, rx] = IntChannel::make();
  EXPECT_EQ(rx.recv_for(5ms).status, IntChannel::Status::Empty);
}

TEST(Channel, BlockedRecvWakesWhenTheLastSenderLeaves) {
  auto [tx, rx] = IntChannel::make();
  std::thread t([sender = std::move(tx)]() mutable { sender = IntChannel::Sender(); });
  EXPECT_EQ(rx.recv().status, IntChannel::Status::Disconnected);
  t.join();
}

TEST(Channel, ManySendersLoseNothing) {
  auto [tx, rx] = IntChannel::make();
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, sender = tx] {
      for (int i = 0; i < kEach; ++i) sender.send(t * kEach + i);
    });
  }
  tx = IntChannel::Sender();
  std::vector<int> last(kThreads, -1);
  int received = 0;
  for (;;) {
    auto taken = rx.recv();
    if (!taken) break;
    int t = *taken / kEach;
    EXPECT_GT(*taken, last[t]);  // each sender's values arrive in its own order
    last[t] = *taken;
    ++received;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(received, kThreads * kEach);
}

TEST(Channel, DrainTakesEverythingQueued) {
  auto [tx, rx] = Channel<std::string>::make();
  tx.send("a");
  tx.send("b");
  auto all = rx.drain();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "a");
  EXPECT_EQ(all[1], "b");
  EXPECT_TRUE(rx.drain().empty());
}

TEST(Channel, OnSendRunsAfterEachQueuedValueOnly) {
  int calls = 0;
  std::size_t seen_queued = 0;
  Channel<int>::Receiver* receiver = nullptr;
  auto [tx, rx] = Channel<int>::make([&] {
    ++calls;
    // The value is already there for a receiver that looks now.
    seen_queued = receiver->drain().size();
  });
  receiver = &rx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_queued, 1u);
  rx = {};
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(calls, 1) << "a refused send nudges nobody";
}

// Which sends wake a receiver that sleeps on something else: with a filter, odd values wake
// it unasked; even ones only when it asked, and only the first one after it asked.
TEST(Channel, WakesForTheValuesItNamesAndOnceWhenAsked) {
  struct Case {
    std::string_view name;
    bool filtered;
    bool ask;
    std::vector<int> sends;
    int want_wakes;
  };
  const Case cases[] = {
      {"no filter: every value", false, false, {2, 4, 6}, 3},
      {"filtered, not asked: only the named values", true, false, {2, 3, 4, 5}, 2},
      {"filtered, asked: the first value, whatever it is", true, true, {2, 4, 6}, 1},
      {"filtered, asked: a named value also answers the ask", true, true, {3, 4}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int wakes = 0;
    std::function<bool(const int&)> odd;
    if (c.filtered) odd = [](const int& v) { return v % 2 != 0; };
    auto [tx, rx] = IntChannel::make([&] { ++wakes; }, odd);
    if (c.ask) {
      EXPECT_TRUE(rx.arm_wake());
    }
    for (int v : c.sends) tx.send(v);
    EXPECT_EQ(wakes, c.want_wakes);
  }
}

TEST(Channel, AskingToBeWokenFailsWhileValuesWaitAndCanBeWithdrawn) {
  int wakes = 0;
  auto [tx, rx] = IntChannel::make([&] { ++wakes; }, [](const int&) { return false; });
  tx.send(1);
  EXPECT_FALSE(rx.arm_wake()) << "a value waits: take it instead of sleeping";
  tx.send(2);
  EXPECT_EQ(wakes, 0);
  rx.drain();
  EXPECT_TRUE(rx.arm_wake());
  rx.disarm_wake();
  tx.send(3);
  EXPECT_EQ(wakes, 0) << "a withdrawn ask wakes nobody";
}

}  // namespace
}  // namespace nolva::platform
