// The loop's read step sleeps until something happens: how long it may wait, and that no
// wake-up is lost when a worker posts just as the loop goes to sleep.
#include "uplink/detail/read_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "uplink/detail/connection.hpp"
#include "support/fake_broker/fake_broker.hpp"
#include "support/fake_broker/wait.hpp"

namespace nolva::uplink::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using terminal::TerminalEvent;
using Clock = std::chrono::steady_clock;

TerminalEvent output(std::string terminal_id) {
  return TerminalEvent{TerminalEvent::Output{std::move(terminal_id), "x", 0}};
}

TerminalEvent exited(std::string terminal_id) {
  return TerminalEvent{TerminalEvent::Exited{std::move(terminal_id), 0}};
}

// The wait at a moment relative to the queued batch's flush, and whether the next output
// posted after it wakes the loop (it must when nothing is batched, or it would wait 1 s).
TEST(ReadWait, SleepsUntilTheFlushIsDueOrUntilTheNextEvent) {
  struct Case {
    std::string_view name;
    bool batch_queued;
    bool event_waiting;     // posted after the loop took the events
    milliseconds before_due;  // now = flush due - this (batch queued only)
    milliseconds want_wait;
    int want_wakes_by_next_output;
  };
  const Case cases[] = {
      {"idle: sleeps the longest and the next output wakes it", false, false, 0ms,
       kLongestReadWait, 1},
      {"idle, an event already waits: no sleep", false, true, 0ms, 0ms, 0},
      {"batch queued: until its flush, output does not wake", true, false, 20ms, 20ms, 0},
      {"batch queued, flush overdue: no sleep", true, false, -5ms, 0ms, 0},
      {"batch queued, flush far off: capped", true, false, 5000ms, kLongestReadWait, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int wakes = 0;
    auto [tx, rx] = terminal_event_channel([&] { ++wakes; });
    terminal::TerminalSupervisor terminals("machine-1", {}, tx);
    TerminalOutputQueue queue;
    Outbox outbox;
    Clock::time_point now = Clock::now();
    if (c.batch_queued) {
      queue.queue(TerminalEvent::Output{"term_1", "bytes", 0}, terminals, outbox);
      ASSERT_TRUE(queue.flush_due());
      now = *queue.flush_due() - c.before_due;
    }
    if (c.event_waiting) tx.send(output("term_1"));
    wakes = 0;
    EXPECT_EQ(read_wait(queue, rx, now), c.want_wait);
    rx.drain();
    tx.send(output("term_1"));
    EXPECT_EQ(wakes, c.want_wakes_by_next_output);
  }
}

TEST(ReadWait, WaitsAreRoundedUpToTheFlush) {
  auto [tx, rx] = terminal_event_channel([] {});
  terminal::TerminalSupervisor terminals("machine-1", {}, tx);
  TerminalOutputQueue queue;
  Outbox outbox;
  queue.queue(TerminalEvent::Output{"term_1", "bytes", 0}, terminals, outbox);
  EXPECT_EQ(read_wait(queue, rx, *queue.flush_due() - 19500us), 20ms)
      << "waking half a millisecond early would only spin";
}

TEST(ReadWait, EveryTerminalEventButOutputWakesTheLoopUnasked) {
  int wakes = 0;
  auto [tx, rx] = terminal_event_channel([&] { ++wakes; });
  tx.send(output("term_1"));
  EXPECT_EQ(wakes, 0);
  tx.send(exited("term_1"));
  tx.send(TerminalEvent{TerminalEvent::Failed{"req", "code", "text"}});
  EXPECT_EQ(wakes, 2);
}

// Several workers post at once, as the loop takes events, asks for a wake-up and sleeps in
// a real read, and then wait until it has taken the round's events; again and again. The
// idle sleep is an hour here instead of the 1 s net, so a lost wake-up leaves the round
// waiting until its deadline instead of being covered up. Run under TSan too.
TEST(ReadWait, NoWakeUpIsLostWhenWorkersPostAsTheLoopFallsAsleep) {
  test::FakeBroker broker;
  auto socket = Connection::open(broker.daemon_url());
  ASSERT_TRUE(socket) << socket.error().detail;
  ASSERT_TRUE(test::wait_for(broker, test::BrokerEvent::Kind::DaemonConnected));
  Waker waker = socket->waker();
  auto [tx, rx] = terminal_event_channel([waker] { waker.wake(); });

  constexpr int kWorkers = 4;
  constexpr int kRounds = 2000;
  std::mutex mutex;
  std::condition_variable taken_more;
  int taken = 0;
  std::atomic<bool> stop{false};

  std::thread loop([&, rx = std::move(rx)]() mutable {
    TerminalOutputQueue nothing_batched;
    for (int turn = 0; !stop; ++turn) {
      while (rx.try_recv()) {
        std::lock_guard lock(mutex);
        ++taken;
        taken_more.notify_all();
      }
      // Steps 2 to 4 take their time between taking the terminal events and the read.
      const auto steps_done = Clock::now() + microseconds(turn % 40);
      while (Clock::now() < steps_done) {
      }
      milliseconds wait = read_wait(nothing_batched, rx, Clock::now());
      (void)socket->read(wait == kLongestReadWait ? milliseconds(1h) : wait);
    }
  });

  std::barrier start_round(kWorkers);
  std::atomic<bool> lost{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w, tx = tx] {
      for (int round = 1; round <= kRounds; ++round) {
        start_round.arrive_and_wait();
        if (lost) return;
        // Spread the posts over the loop's wake-up, drain and fall asleep.
        const auto post_at = Clock::now() + microseconds((round * 37 + w * 53) % 120);
        while (Clock::now() < post_at) {
        }
        // Mostly output, which wakes only a loop that asked; now and then an event that
        // always wakes it.
        tx.send((round + w) % 7 == 0 ? exited("term_1") : output("term_1"));
        std::unique_lock lock(mutex);
        if (!taken_more.wait_for(lock, test::kBrokerWait,
                                 [&] { return taken >= round * kWorkers; })) {
          lost = true;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  waker.wake();
  broker.send_text("ends the read even if wake-ups are broken");
  loop.join();
  EXPECT_FALSE(lost) << "events sat in the channel while the loop slept";
  EXPECT_EQ(taken, kRounds * kWorkers);
}

}  // namespace
}  // namespace nolva::uplink::detail
