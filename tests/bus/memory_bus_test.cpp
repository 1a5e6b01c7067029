#include "bus/memory_bus.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace nolva::bus {
namespace {

using namespace std::chrono_literals;

using Messages = std::vector<std::pair<std::string, std::string>>;

std::string describe(const Entry& e) {
  return e.key + "=" + e.value + "@" + std::to_string(e.revision) + (e.deleted ? " deleted" : "");
}

// One node: its loop, its bus, what it was told.
struct TestNode {
  boost::asio::io_context loop;
  std::unique_ptr<Bus> bus;
  std::vector<std::string> events;  // "disconnected", "reconnected", "lost: <text>"

  TestNode(MemoryBusServer& server, const std::string& name) {
    BusEvents handlers;
    handlers.disconnected = [this] { events.push_back("disconnected"); };
    handlers.reconnected = [this] { events.push_back("reconnected"); };
    handlers.lost = [this](const BusError& e) { events.push_back("lost: " + e.message()); };
    bus = server.connect(loop, name, std::move(handlers));
  }

  // Runs what has been posted so far (the memory bus posts synchronously).
  void drain() {
    loop.restart();
    loop.poll();
  }

  std::unique_ptr<Subscription> collect(const std::string& pattern, Messages& into) {
    return bus->subscribe(pattern, [&into](std::string_view subject, std::string_view data) {
      into.emplace_back(std::string(subject), std::string(data));
    });
  }

  std::unique_ptr<Bucket> bucket(BucketOptions options) {
    auto made = bus->bucket(options);
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : nullptr;
  }
};

// What a watch reported, with "ready" where the current entries ended.
struct WatchLog {
  std::vector<std::string> lines;
  std::unique_ptr<Subscription> start(Bucket& bucket) {
    return bucket.watch([this](const Entry& e) { lines.push_back(describe(e)); },
                        [this] { lines.push_back("ready"); });
  }
};

class MemoryBusTest : public ::testing::Test {
 protected:
  MemoryBusServer server{MemoryBusServer::Clock::Manual};
  TestNode one{server, "n1"};
  TestNode two{server, "n2"};
  TestNode three{server, "n3"};

  void drain() {
    one.drain();
    two.drain();
    three.drain();
  }
};

TEST_F(MemoryBusTest, MessagesReachEveryMatchingSubscriberInOrder) {
  Messages exact, star, tail, other;
  auto s1 = three.collect("nolva.u.alice.ui", exact);
  auto s2 = three.collect("nolva.u.*.ui", star);
  auto s3 = two.collect("nolva.u.>", tail);
  auto s4 = two.collect("nolva.n.n2", other);
  for (int i = 0; i < 3; ++i) one.bus->publish("nolva.u.alice.ui", "m" + std::to_string(i));
  one.bus->publish("nolva.u.bob.d.mach_1", std::string("\0bytes", 6));
  one.bus->publish("nolva.n.n3", "not for n2");
  drain();
  Messages alice{{"nolva.u.alice.ui", "m0"}, {"nolva.u.alice.ui", "m1"}, {"nolva.u.alice.ui", "m2"}};
  EXPECT_EQ(exact, alice);
  EXPECT_EQ(star, alice);
  auto all = alice;
  all.emplace_back("nolva.u.bob.d.mach_1", std::string("\0bytes", 6));
  EXPECT_EQ(tail, all);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(server.published_by("n1"), 5u);
  EXPECT_EQ(server.subscriptions_of("n2"), (std::vector<std::string>{"nolva.u.>", "nolva.n.n2"}));
}

TEST_F(MemoryBusTest, ADroppedSubscriptionGetsNothingMoreNotEvenWhatWasInFlight) {
  Messages got;
  auto sub = two.collect("a.b", got);
  one.bus->publish("a.b", "in flight");
  sub.reset();  // before the loop ran the delivery
  one.bus->publish("a.b", "after");
  drain();
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(server.subscriptions_of("n2").empty());
}

TEST_F(MemoryBusTest, ACallbackMayDropItsOwnSubscriptionAndBus) {
  std::unique_ptr<Subscription> sub;
  int calls = 0;
  sub = two.bus->subscribe("a", [&](std::string_view, std::string_view) {
    ++calls;
    sub.reset();
    two.bus.reset();
  });
  one.bus->publish("a", "1");
  one.bus->publish("a", "2");
  drain();
  EXPECT_EQ(calls, 1);
}

TEST_F(MemoryBusTest, ADroppedBusRunsNothingPostedForIt) {
  Messages got;
  auto sub = two.collect("a", got);
  auto bucket = two.bucket({.name = "b"});
  bool done = false;
  bucket->put("k", "v", [&](auto) { done = true; });
  one.bus->publish("a", "x");
  server.disconnect("n2");
  two.bus.reset();
  drain();
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(done);
  EXPECT_TRUE(two.events.empty());
  // Its subscription and bucket may outlive it.
  one.bus->publish("a", "y");
  drain();
  sub.reset();
  bucket.reset();
}

TEST_F(MemoryBusTest, InvalidSubjectsAreReportedAsLost) {
  Messages got;
  auto good = two.collect(">", got);
  auto bad = two.collect("a.>.b", got);
  one.bus->publish("a.*", "wildcard");
  one.bus->publish("a b", "space");
  drain();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(two.events, (std::vector<std::string>{"lost: bus request failed: invalid subject `a.>.b`"}));
  EXPECT_EQ(one.events, (std::vector<std::string>{"lost: bus request failed: invalid subject `a.*`",
                                                  "lost: bus request failed: invalid subject `a b`"}));
  EXPECT_EQ(server.published_by("n1"), 0u);
}

TEST(MemoryBusPayload, AMessageLargerThanTheLimitIsReportedNotSent) {
  MemoryBusServer server(MemoryBusServer::Clock::Manual, 1000);
  TestNode one(server, "n1");
  TestNode two(server, "n2");
  Messages got;
  auto sub = two.collect("a", got);
  EXPECT_EQ(one.bus->max_payload(), 1000u);
  one.bus->publish("a", std::string(1000, 'x'));
  one.bus->publish("a", std::string(1001, 'y'));
  one.drain();
  two.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.size(), 1000u);
  EXPECT_EQ(one.events, (std::vector<std::string>{"lost: bus request failed: Payload 1001 greater than maximum allowed: 1000"}));
}

// Nodes on loops of their own threads, each publishing to the other and writing a bucket the
// other watches: everything meant for a node arrives on its own thread, in order.
TEST(MemoryBusThreads, NodesOnTheirOwnThreads) {
  MemoryBusServer server;
  constexpr int kMessages = 2000;
  struct Side {
    boost::asio::io_context loop;
    std::unique_ptr<Bus> bus;
    std::unique_ptr<Bucket> bucket;
    std::unique_ptr<Subscription> sub, watch;
    std::vector<int> got;
    std::size_t entries = 0;
    bool in_thread = true;
    std::thread::id thread;
  };
  Side sides[2];
  for (int i = 0; i < 2; ++i) {
    auto& side = sides[i];
    side.bus = server.connect(side.loop, "n" + std::to_string(i));
    auto made = side.bus->bucket({.name = "shared"});
    ASSERT_TRUE(made);
    side.bucket = std::move(*made);
    side.sub = side.bus->subscribe("to.n" + std::to_string(i), [&side](std::string_view, std::string_view data) {
      side.in_thread = side.in_thread && std::this_thread::get_id() == side.thread;
      side.got.push_back(std::stoi(std::string(data)));
    });
    side.watch = side.bucket->watch([&side](const Entry&) {
      side.in_thread = side.in_thread && std::this_thread::get_id() == side.thread;
      ++side.entries;
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto& side = sides[i];
      side.thread = std::this_thread::get_id();
      auto work = boost::asio::make_work_guard(side.loop);
      for (int n = 0; n < kMessages; ++n) {
        side.bus->publish("to.n" + std::to_string(1 - i), std::to_string(n));
        side.bucket->put("k" + std::to_string(i) + "." + std::to_string(n % 10), "v");
        side.loop.poll();
      }
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (side.got.size() < kMessages && std::chrono::steady_clock::now() < deadline) side.loop.run_one_for(10ms);
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& side : sides) {
    std::vector<int> want(kMessages);
    for (int n = 0; n < kMessages; ++n) want[static_cast<std::size_t>(n)] = n;
    EXPECT_EQ(side.got, want);
    EXPECT_TRUE(side.in_thread);
    EXPECT_GT(side.entries, 0u);
  }
  for (auto& side : sides) {
    side.watch.reset();
    side.sub.reset();
    side.bucket.reset();
    side.bus.reset();
  }
}

TEST_F(MemoryBusTest, BucketsKeepRevisionsAcrossNodes) {
  auto b1 = one.bucket({.name = "presence", .replicas = 3});
  auto b3 = three.bucket({.name = "presence", .replicas = 3});
  std::vector<std::optional<BusError>> done;
  auto record = [&](std::optional<BusError> e) { done.push_back(std::move(e)); };
  b1->put("alice.mach_1", "n1", record);
  b1->put("alice.mach_2", "n1", record);
  b1->put("alice.mach_1", "n1 again", record);
  b3->erase("alice.mach_2", record);
  b3->erase("never.written", record);
  drain();
  ASSERT_EQ(done.size(), 5u);
  for (const auto& e : done) EXPECT_FALSE(e) << e->message();

  auto got = b3->get("alice.mach_1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(describe(**got), "alice.mach_1=n1 again@3");
  auto erased = b1->get("alice.mach_2");
  ASSERT_TRUE(erased);
  EXPECT_FALSE(*erased);
  auto missing = b1->get("nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto all = b1->entries();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(describe(all->front()), "alice.mach_1=n1 again@3");

  // A write after a delete starts the key again, at a later revision.
  b1->put("alice.mach_2", "n2");
  auto back = b3->get("alice.mach_2");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->revision, 6u);
}

TEST_F(MemoryBusTest, BucketRefusals) {
  struct Case {
    std::string_view name;
    BucketOptions options;
    std::string message;
  };
  ASSERT_TRUE(one.bucket({.name = "live", .max_age = 5s}));
  const Case cases[] = {
      {"bad name", {.name = "a.b"}, "bus bucket: invalid bucket name `a.b`"},
      {"empty name", {.name = ""}, "bus bucket: invalid bucket name ``"},
      {"other age", {.name = "live", .max_age = 6s}, "bus bucket: `live`: Existing configuration is different"},
      {"other history", {.name = "live", .max_age = 5s, .history = 2},
       "bus bucket: `live`: Existing configuration is different"},
      {"other replicas", {.name = "live", .max_age = 5s, .replicas = 3},
       "bus bucket: `live`: Existing configuration is different"},
      {"other storage", {.name = "live", .max_age = 5s, .memory = false},
       "bus bucket: `live`: Existing configuration is different"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = two.bus->bucket(c.options);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.message);
  }
  EXPECT_TRUE(two.bucket({.name = "live", .max_age = 5s}));

  auto bucket = one.bucket({.name = "keys"});
  std::optional<BusError> error;
  bucket->put("a b", "v", [&](auto e) { error = e; });
  drain();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "bus request failed: invalid key `a b`");
  auto got = bucket->get("a..b");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bus request failed: invalid key `a..b`");
}

TEST_F(MemoryBusTest, AWatchSeesTheCurrentEntriesThenReadyThenEveryChange) {
  auto b1 = one.bucket({.name = "presence"});
  auto b2 = two.bucket({.name = "presence"});
  b1->put("a", "1");
  b1->put("b", "1");
  b1->erase("b");
  b1->put("c", "1");
  b1->put("a", "2");
  WatchLog log;
  auto watch = log.start(*b2);
  b1->put("d", "1");
  b1->erase("a");
  drain();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"c=1@4", "a=2@5", "ready", "d=1@6", "a=@7 deleted"}));

  // An empty bucket is ready at once; a dropped watch hears nothing more.
  auto empty = two.bucket({.name = "empty"});
  WatchLog quiet;
  auto quiet_watch = quiet.start(*empty);
  drain();
  EXPECT_EQ(quiet.lines, (std::vector<std::string>{"ready"}));
  watch.reset();
  b1->put("e", "1");
  drain();
  EXPECT_EQ(log.lines.size(), 5u);
}

TEST_F(MemoryBusTest, EntriesExpireByAgeAndWatchesHearOfIt) {
  auto b1 = one.bucket({.name = "nodes", .max_age = 10s});
  auto b2 = two.bucket({.name = "nodes", .max_age = 10s});
  WatchLog log;
  auto watch = log.start(*b2);
  b1->put("n1", "alive");
  b1->put("n3", "alive");
  b1->erase("n3");  // a delete marker expires too, silently
  server.advance(6s);
  b1->put("n1", "alive");  // refreshed: its age starts again
  b1->put("n2", "alive");
  server.advance(5s);
  drain();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"ready", "n1=alive@1", "n3=alive@2", "n3=@3 deleted",
                                                 "n1=alive@4", "n2=alive@5"}));
  server.advance(5s);
  drain();
  EXPECT_EQ(log.lines.back(), "n2=@5 deleted");
  EXPECT_EQ(log.lines[log.lines.size() - 2], "n1=@4 deleted");
  auto all = b1->entries();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto got = b2->get("n1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(MemoryBusRealClock, EntriesExpireAsTimePasses) {
  MemoryBusServer server;  // Clock::Real
  TestNode node(server, "n1");
  auto bucket = node.bucket({.name = "nodes", .max_age = 50ms});
  WatchLog log;
  auto watch = log.start(*bucket);
  bucket->put("n1", "alive");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log.lines.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    node.loop.restart();
    node.loop.run_one_for(10ms);
  }
  EXPECT_EQ(log.lines, (std::vector<std::string>{"ready", "n1=alive@1", "n1=@1 deleted"}));
}

TEST_F(MemoryBusTest, ACutOffNodeLosesWhatCameMeanwhileAndSendsWhatItHeld) {
  Messages at_two, at_one;
  auto s2 = two.collect("to.two", at_two);
  auto s1 = one.collect("to.one", at_one);
  auto bucket = two.bucket({.name = "b"});
  server.disconnect("n2");
  server.disconnect("n2");  // once only
  one.bus->publish("to.two", "lost");
  two.bus->publish("to.one", "held");
  std::optional<BusError> put_error;
  bucket->put("k", "v", [&](auto e) { put_error = e; });
  auto got = bucket->get("k");
  auto flushed = two.bus->flush(1s);
  drain();
  EXPECT_TRUE(at_two.empty());
  EXPECT_TRUE(at_one.empty());
  ASSERT_TRUE(put_error);
  EXPECT_EQ(put_error->message(), "bus request failed: not connected");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bus request failed: not connected");
  EXPECT_FALSE(flushed);
  EXPECT_FALSE(two.bus->bucket({.name = "other"}));

  server.reconnect("n2");
  one.bus->publish("to.two", "after");
  drain();
  EXPECT_EQ(at_one, (Messages{{"to.one", "held"}}));
  EXPECT_EQ(at_two, (Messages{{"to.two", "after"}}));
  EXPECT_EQ(two.events, (std::vector<std::string>{"disconnected", "reconnected"}));
  EXPECT_TRUE(one.events.empty());
  EXPECT_TRUE(two.bus->flush(1s));
}

TEST_F(MemoryBusTest, AWatchCatchesUpAfterADisconnection) {
  auto b1 = one.bucket({.name = "presence", .max_age = 10s});
  auto b2 = two.bucket({.name = "presence", .max_age = 10s});
  b1->put("stays", "1");
  b1->put("changes", "1");
  b1->put("goes", "1");
  b1->put("expires", "1");
  server.advance(5s);
  b1->put("stays", "1");  // younger than the others: survives the expiry below
  WatchLog log;
  auto watch = log.start(*b2);
  drain();
  server.disconnect("n2");
  b1->put("changes", "2");
  b1->put("changes", "3");
  b1->erase("goes");
  b1->put("new", "1");
  server.advance(5s);  // "expires" reaches its age
  drain();
  ASSERT_EQ(log.lines.back(), "ready");
  log.lines.clear();
  server.reconnect("n2");
  drain();
  // Only the latest of each key, in revision order, then the expired one.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"expires=@4 deleted", "changes=3@7", "goes=@8 deleted", "new=1@9"}));
  EXPECT_EQ(two.events.back(), "reconnected");

  // A watch started while cut off starts on reconnect.
  server.disconnect("n2");
  WatchLog late;
  auto late_watch = late.start(*b2);
  drain();
  EXPECT_TRUE(late.lines.empty());
  server.reconnect("n2");
  drain();
  EXPECT_EQ(late.lines, (std::vector<std::string>{"stays=1@5", "changes=3@7", "new=1@9", "ready"}));
}

TEST_F(MemoryBusTest, DroppedMessagesFireLostAndTheNextOnesArrive) {
  Messages got;
  auto sub = two.collect("a", got);
  server.drop_messages("n2", 2);
  for (auto data : {"1", "2", "3"}) one.bus->publish("a", data);
  drain();
  EXPECT_EQ(got, (Messages{{"a", "3"}}));
  EXPECT_EQ(two.events, (std::vector<std::string>(2, "lost: bus request failed: slow consumer, messages dropped")));
}

}  // namespace
}  // namespace nolva::bus
