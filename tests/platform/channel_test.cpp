#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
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

}  // namespace
}  // namespace nolva::platform
