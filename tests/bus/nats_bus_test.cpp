// The NATS bus against three real nats-server processes on loopback, one cluster for the
// whole program (a test that kills a server starts it again before it ends).

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "bus/bus.hpp"
#include "support/fake_broker/test_pki.hpp"
#include "support/nats_cluster.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace nolva::bus {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::pair<std::string, std::string>>;

std::string describe(const Entry& e) {
  return e.key + "=" + e.value + "@" + std::to_string(e.revision) + (e.deleted ? " deleted" : "");
}

class NatsBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      cluster_ = new test::NatsCluster(3);
    } catch (const std::exception& e) {
      start_error_ = new std::string(e.what());
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(cluster_) << *start_error_; }
  void TearDown() override {
    if (HasFailure() && cluster_) std::cerr << cluster_->logs();
  }

  // A node connected to server `first` first, knowing the others too.
  struct Node {
    std::unique_ptr<Bus> bus;
    std::vector<std::string> events;
  };
  std::unique_ptr<Node> node(int first, std::string name, std::size_t max_pending = std::size_t{64} << 20) {
    auto made = std::make_unique<Node>();
    NatsOptions options;
    options.servers.push_back(cluster_->url(first));
    for (int i = 0; i < cluster_->size(); ++i) {
      if (i != first) options.servers.push_back(cluster_->url(i));
    }
    options.name = std::move(name);
    options.max_pending_bytes = max_pending;
    BusEvents events;
    Node* raw = made.get();
    events.disconnected = [raw] { raw->events.push_back("disconnected"); };
    events.reconnected = [raw] { raw->events.push_back("reconnected"); };
    events.lost = [raw](const BusError& e) { raw->events.push_back("lost: " + e.message()); };
    auto bus = connect_nats(loop_, options, std::move(events));
    EXPECT_TRUE(bus) << bus.error().message();
    if (bus) made->bus = std::move(*bus);
    return made;
  }

  // Runs the loop until `done` holds; false on the deadline.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The client's threads post at any moment: the loop waits for them instead of stopping.
    auto work = boost::asio::make_work_guard(loop_);
    loop_.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop_.run_one_for(20ms);
    }
    return true;
  }

  // A subscription's interest reaches the other servers of the cluster a moment after the
  // subscribe: publishes `probe` on `subject` until `got` holds it, then empties `got`.
  bool await_interest(Bus& publisher, const std::string& subject, Messages& got) {
    auto probe_seen = [&] {
      for (const auto& m : got) {
        if (m.second == "probe") return true;
      }
      return false;
    };
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!probe_seen()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      publisher.publish(subject, "probe");
      run_until(probe_seen, 50ms);
    }
    // Probes still on their way are told apart by their text.
    run_until([] { return false; }, 100ms);
    got.clear();
    return true;
  }

  std::unique_ptr<Bucket> bucket(Bus& bus, BucketOptions options) {
    auto made = bus.bucket(options);
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : nullptr;
  }

  static std::unique_ptr<Subscription> collect(Bus& bus, const std::string& pattern, Messages& into) {
    return bus.subscribe(pattern, [&into](std::string_view subject, std::string_view data) {
      into.emplace_back(std::string(subject), std::string(data));
    });
  }

  static test::NatsCluster* cluster_;
  static std::string* start_error_;
  boost::asio::io_context loop_;
};

test::NatsCluster* NatsBusTest::cluster_ = nullptr;
std::string* NatsBusTest::start_error_ = nullptr;

TEST_F(NatsBusTest, MessagesCrossServersToEveryMatchingSubscriberInOrder) {
  auto one = node(0, "n1");
  auto three = node(2, "n3");
  ASSERT_TRUE(one->bus && three->bus);
  Messages exact, star, tail;
  auto s1 = collect(*three->bus, "t1.u.alice.ui", exact);
  auto s2 = collect(*three->bus, "t1.u.*.ui", star);
  auto s3 = collect(*three->bus, "t1.>", tail);
  ASSERT_TRUE(three->bus->flush(5s));
  ASSERT_TRUE(await_interest(*one->bus, "t1.u.alice.ui", exact));
  run_until([&] { return star.size() >= 1 && tail.size() >= 1; }, 1s);
  star.clear();
  tail.clear();

  Messages alice;
  for (int i = 0; i < 200; ++i) {
    alice.emplace_back("t1.u.alice.ui", "m" + std::to_string(i));
    one->bus->publish("t1.u.alice.ui", alice.back().second);
  }
  one->bus->publish("t1.u.bob.d.mach_1", std::string("\0bytes\xff", 7));
  one->bus->publish("t1.u.bob.ui", "bob");
  ASSERT_TRUE(one->bus->flush(5s));
  ASSERT_TRUE(run_until([&] { return tail.size() == 202 && star.size() == 201 && exact.size() == 200; }))
      << tail.size() << " " << star.size() << " " << exact.size();
  EXPECT_EQ(exact, alice);
  EXPECT_EQ(Messages(star.begin(), star.begin() + 200), alice);
  EXPECT_EQ(star.back(), (std::pair<std::string, std::string>{"t1.u.bob.ui", "bob"}));
  EXPECT_EQ(tail[200], (std::pair<std::string, std::string>{"t1.u.bob.d.mach_1", std::string("\0bytes\xff", 7)}));

  // Dropped: nothing more arrives.
  s1.reset();
  one->bus->publish("t1.u.alice.ui", "after");
  ASSERT_TRUE(run_until([&] { return star.size() == 202; }));
  EXPECT_EQ(exact.size(), 200u);
  EXPECT_TRUE(one->events.empty());
  EXPECT_TRUE(three->events.empty());
}

TEST_F(NatsBusTest, AMessageLargerThanTheServersLimitIsReportedNotSent) {
  auto one = node(0, "n1");
  ASSERT_TRUE(one->bus);
  ASSERT_EQ(one->bus->max_payload(), std::size_t{1} << 20);  // the server's default
  Messages got;
  auto sub = collect(*one->bus, "t9.big", got);
  ASSERT_TRUE(one->bus->flush(5s));
  one->bus->publish("t9.big", std::string(one->bus->max_payload() + 1, 'y'));
  one->bus->publish("t9.big", std::string(one->bus->max_payload(), 'x'));
  ASSERT_TRUE(run_until([&] { return got.size() == 1 && one->events.size() == 1; }));
  EXPECT_EQ(got[0].second.size(), one->bus->max_payload());
  EXPECT_EQ(one->events, (std::vector<std::string>{"lost: bus request failed: Payload 1048577 greater than maximum allowed: 1048576"}));
}

TEST_F(NatsBusTest, InvalidSubjectsAreReportedAsLost) {
  auto one = node(0, "n1");
  ASSERT_TRUE(one->bus);
  Messages got;
  auto bad = collect(*one->bus, "a.>.b", got);
  one->bus->publish("a b", "x");
  ASSERT_TRUE(run_until([&] { return one->events.size() == 2; }));
  EXPECT_EQ(one->events, (std::vector<std::string>{"lost: bus request failed: invalid subject `a.>.b`",
                                                   "lost: bus request failed: invalid subject `a b`"}));
}

TEST_F(NatsBusTest, BucketsReplicatedAcrossServers) {
  auto one = node(0, "n1");
  auto three = node(2, "n3");
  ASSERT_TRUE(one->bus && three->bus);
  auto b1 = bucket(*one->bus, {.name = "presence_t2", .replicas = 3});
  auto b3 = bucket(*three->bus, {.name = "presence_t2", .replicas = 3});
  ASSERT_TRUE(b1 && b3);
  std::vector<std::string> watched;
  auto watch = b3->watch([&](const Entry& e) { watched.push_back(describe(e)); },
                         [&] { watched.push_back("ready"); });
  ASSERT_TRUE(run_until([&] { return !watched.empty(); }));

  std::vector<std::optional<BusError>> done;
  auto record = [&](std::optional<BusError> e) { done.push_back(std::move(e)); };
  b1->put("alice.mach_1", "n1", record);
  b1->put("alice.mach_2", std::string("\0v", 2), record);
  b1->put("alice.mach_1", "n1 again", record);
  b1->erase("alice.mach_2", record);
  ASSERT_TRUE(run_until([&] { return done.size() == 4 && watched.size() == 5; }));
  for (const auto& e : done) EXPECT_FALSE(e) << e->message();
  EXPECT_EQ(watched, (std::vector<std::string>{"ready", "alice.mach_1=n1@1", std::string("alice.mach_2=\0v@2", 17),
                                               "alice.mach_1=n1 again@3", "alice.mach_2=@4 deleted"}));

  auto got = b3->get("alice.mach_1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(describe(**got), "alice.mach_1=n1 again@3");
  for (const char* key : {"alice.mach_2", "nobody"}) {
    auto none = b1->get(key);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none) << key;
  }
  auto all = b3->entries();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(describe(all->front()), "alice.mach_1=n1 again@3");

  // A watch started now sees the live entries only, then ready.
  std::vector<std::string> late;
  auto late_watch = b1->watch([&](const Entry& e) { late.push_back(describe(e)); }, [&] { late.push_back("ready"); });
  ASSERT_TRUE(run_until([&] { return late.size() == 2; }));
  EXPECT_EQ(late, (std::vector<std::string>{"alice.mach_1=n1 again@3", "ready"}));

  // Refusals: a bad key, a bad name, the same bucket with another age.
  std::optional<BusError> key_error;
  b1->put("a b", "v", [&](auto e) { key_error = e; });
  ASSERT_TRUE(run_until([&] { return key_error.has_value(); }));
  EXPECT_EQ(key_error->message(), "bus request failed: invalid key `a b`");
  auto bad_name = one->bus->bucket({.name = "a.b"});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "bus bucket: invalid bucket name `a.b`");
  const BucketOptions others[] = {
      {.name = "presence_t2", .max_age = 5s, .replicas = 3},
      {.name = "presence_t2", .replicas = 1},
      {.name = "presence_t2", .replicas = 3, .memory = false},
  };
  for (const auto& options : others) {
    auto refused = one->bus->bucket(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "bus bucket: `presence_t2`: Existing configuration is different");
  }
  auto too_many = one->bus->bucket({.name = "replicas_t2", .replicas = 5});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "bus bucket: `replicas_t2`: no suitable peers for placement");
  EXPECT_TRUE(one->events.empty());
}

TEST_F(NatsBusTest, EntriesExpireByAgeAndWatchesHearOfIt) {
  auto one = node(0, "n1");
  auto two = node(1, "n2");
  ASSERT_TRUE(one->bus && two->bus);
  auto b1 = bucket(*one->bus, {.name = "nodes_t3", .max_age = 1s, .replicas = 3});
  auto b2 = bucket(*two->bus, {.name = "nodes_t3", .max_age = 1s, .replicas = 3});
  ASSERT_TRUE(b1 && b2);
  std::vector<std::string> watched;
  auto watch = b2->watch([&](const Entry& e) { watched.push_back(describe(e)); },
                         [&] { watched.push_back("ready"); });
  b1->put("n1", "alive");
  ASSERT_TRUE(run_until([&] { return watched.size() == 3; }));
  EXPECT_EQ(watched, (std::vector<std::string>{"ready", "n1=alive@1", "n1=@1 deleted"}));
  // The server removed it too.
  ASSERT_TRUE(run_until([&] {
    auto got = b1->get("n1");
    return got && !*got;
  }));
}

TEST_F(NatsBusTest, ASlowConsumerLosesMessagesAndIsToldSo) {
  auto one = node(0, "n1");
  auto slow = node(0, "slow", 64 * 1024);
  ASSERT_TRUE(one->bus && slow->bus);
  Messages got;
  auto sub = collect(*slow->bus, "t5.flood", got);
  ASSERT_TRUE(slow->bus->flush(5s));
  ASSERT_TRUE(await_interest(*one->bus, "t5.flood", got));
  // The loop runs nothing while 16 MiB arrive for a consumer that may hold 64 KiB.
  std::string chunk(16 * 1024, 'x');
  for (int i = 0; i < 1024; ++i) one->bus->publish("t5.flood", chunk);
  ASSERT_TRUE(one->bus->flush(10s));
  ASSERT_TRUE(slow->bus->flush(10s));
  ASSERT_TRUE(run_until([&] { return !slow->events.empty(); }));
  EXPECT_EQ(slow->events, (std::vector<std::string>{"lost: bus request failed: slow consumer, messages dropped"}));
  EXPECT_LT(got.size(), 1024u);
  // Once it has caught up, messages flow again, even one larger than the limit.
  std::string large = "after" + std::string(128 * 1024, 'y');
  one->bus->publish("t5.flood", large);
  ASSERT_TRUE(run_until([&] { return !got.empty() && got.back().second == large; }));
  // Once per run of drops: the flood may still have been arriving when the loop woke.
  for (const auto& event : slow->events) EXPECT_EQ(event, "lost: bus request failed: slow consumer, messages dropped");
}

TEST_F(NatsBusTest, AKilledServerIsLeftForAnotherAndNothingStoredIsLost) {
  auto mover = node(0, "mover");
  auto other = node(2, "other");
  ASSERT_TRUE(mover->bus && other->bus);
  Messages got;
  auto sub = collect(*mover->bus, "t6.to.mover", got);
  auto stored = bucket(*mover->bus, {.name = "sessions_t6", .replicas = 3});
  ASSERT_TRUE(stored);
  std::optional<std::optional<BusError>> put;
  stored->put("k", "v", [&](auto e) { put = e; });
  ASSERT_TRUE(run_until([&] { return put.has_value(); }));
  ASSERT_FALSE(*put);
  std::vector<std::string> watched;
  auto watch = stored->watch([&](const Entry& e) { watched.push_back(describe(e)); },
                             [&] { watched.push_back("ready"); });
  ASSERT_TRUE(run_until([&] { return watched.size() == 2; }));
  ASSERT_TRUE(mover->bus->flush(5s));
  ASSERT_TRUE(await_interest(*other->bus, "t6.to.mover", got));

  cluster_->kill(0);
  ASSERT_TRUE(run_until([&] { return mover->events.size() >= 2; }));
  EXPECT_EQ(mover->events, (std::vector<std::string>{"disconnected", "reconnected"}));
  ASSERT_TRUE(await_interest(*other->bus, "t6.to.mover", got));
  other->bus->publish("t6.to.mover", "after");
  ASSERT_TRUE(run_until([&] { return !got.empty() && got.back().second == "after"; }));
  // The bucket answers again once its replicas have elected a leader without the dead one
  // (a read meanwhile times out).
  Result<std::optional<Entry>, BusError> kept = BusError{BusError::Kind::Request, "not read yet"};
  ASSERT_TRUE(test::wait_until([&] { return bool(kept = stored->get("k")); })) << kept.error().message();
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->value, "v");

  // The watch goes on: a write from the other side reaches it.
  Result<std::unique_ptr<Bucket>, BusError> other_side = BusError{BusError::Kind::Bucket, "not made yet"};
  ASSERT_TRUE(test::wait_until([&] {
    return bool(other_side = other->bus->bucket({.name = "sessions_t6", .replicas = 3}));
  })) << other_side.error().message();
  std::optional<BusError> put_error;
  ASSERT_TRUE(test::wait_until([&] {  // refused while the bucket elects a leader
    std::optional<std::optional<BusError>> done;
    (*other_side)->put("k2", "w", [&](auto e) { done = e; });
    if (!run_until([&] { return done.has_value(); })) return false;
    put_error = *done;
    return !put_error;
  })) << put_error->message();
  // A watch whose consumer lived on the dead server resumes once the client has missed its
  // heartbeats and made it anew (10 to 20 s with the client's defaults).
  auto k2_seen = [&] {
    return std::any_of(watched.begin(), watched.end(), [](const std::string& line) { return line.rfind("k2=w@", 0) == 0; });
  };
  ASSERT_TRUE(run_until(k2_seen, 45s)) << watched.size();
  ASSERT_GE(watched.size(), 3u);
  EXPECT_EQ(watched[0], "k=v@1");
  EXPECT_EQ(watched[1], "ready");
  EXPECT_EQ(mover->events, (std::vector<std::string>{"disconnected", "reconnected"}));

  cluster_->restart(0);
}

TEST_F(NatsBusTest, ConnectFailureNamesTheServersButNoCredential) {
  // Ports 1 and 2 of loopback: privileged, so no test of this machine listens there.
  struct Case {
    std::string_view name;
    std::vector<std::string> servers;
    std::string want;
    std::string ca_file{};
    std::string credentials_file{};
  };
  const Case cases[] = {
      {"nothing given", {}, "cannot reach the bus: no server given"},
      {"none answers",
       {"nats://127.0.0.1:1", "nats://alice:s3cret@127.0.0.1:2"},
       "cannot reach the bus: no server answered (tried nats://127.0.0.1:1, nats://127.0.0.1:2): No server available "
       "for connection"},
      {"a missing CA file", {"tls://127.0.0.1:1"},
       "cannot reach the bus: CA file /nonexistent/ca.pem: No such file or directory", "/nonexistent/ca.pem"},
      {"a missing credentials file", {cluster_->url(0)},
       "cannot reach the bus: credentials file /nonexistent/bus.creds: No such file or directory", "",
       "/nonexistent/bus.creds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatsOptions options;
    options.servers = c.servers;
    options.ca_file = c.ca_file;
    options.credentials_file = c.credentials_file;
    options.connect_timeout = 500ms;
    auto bus = connect_nats(loop_, options, {});
    ASSERT_FALSE(bus);
    EXPECT_EQ(bus.error().kind, BusError::Kind::Connect);
    EXPECT_EQ(bus.error().message(), c.want);
    EXPECT_EQ(bus.error().message().find("s3cret"), std::string::npos);
  }
}

TEST_F(NatsBusTest, DroppingTheBusWithCallbacksInFlightRunsNoneOfThem) {
  auto one = node(0, "n1");
  ASSERT_TRUE(one->bus);
  int calls = 0;
  for (int round = 0; round < 3; ++round) {
    auto victim = node(1, "victim");
    ASSERT_TRUE(victim->bus);
    auto sub = victim->bus->subscribe("t8.>", [&](std::string_view, std::string_view) { ++calls; });
    auto stored = bucket(*victim->bus, {.name = "t8", .replicas = 3});
    ASSERT_TRUE(stored);
    auto watch = stored->watch([&](const Entry&) { ++calls; }, [&] { ++calls; });
    ASSERT_TRUE(victim->bus->flush(5s));
    for (int i = 0; i < 2000; ++i) one->bus->publish("t8.x", "flood");
    for (int i = 0; i < 50; ++i) stored->put("k" + std::to_string(i), "v", [&](auto) { ++calls; });
    ASSERT_TRUE(one->bus->flush(5s));
    // Gone while the client's threads still deliver: the bus first, its parts after it.
    victim->bus.reset();
    sub.reset();
    watch.reset();
    stored.reset();
    calls = 0;
    run_until([] { return false; }, 200ms);
    EXPECT_EQ(calls, 0);
  }
}

// TLS to the bus: the client trusts the CA it is given, and only for the server's own name.
TEST(NatsBusTls, TrustsTheGivenCaForTheServersNameOnly) {
  test::TestCa ca("nolva bus test CA");
  test::TestCa stranger("another CA");
  test::TempDir dir;
  auto write = [&](const char* name, const std::string& pem) {
    auto path = dir.path() / name;
    std::ofstream(path) << pem;
    return path.string();
  };
  std::string trusted = write("ca.pem", ca.cert_pem());
  std::string untrusted = write("stranger.pem", stranger.cert_pem());
  struct Case {
    std::string_view name;
    std::string names;  // the server certificate's subject alternative names
    std::string ca_file;
    bool connects;
  };
  const Case cases[] = {
      {"its address in the certificate", "IP:127.0.0.1", trusted, true},
      {"another name in the certificate", "DNS:bus.example", trusted, false},
      {"a CA not given", "IP:127.0.0.1", untrusted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = ca.issue(c.names);
    test::NatsCluster cluster({.size = 1, .tls_cert_pem = identity.cert_pem, .tls_key_pem = identity.key_pem});
    ASSERT_EQ(cluster.url(0).substr(0, 6), "tls://");
    boost::asio::io_context loop;
    NatsOptions options;
    options.servers = {cluster.url(0)};
    options.ca_file = c.ca_file;
    options.connect_timeout = 2s;
    auto bus = connect_nats(loop, options, {});
    EXPECT_EQ(bool(bus), c.connects) << (bus ? "connected" : bus.error().message());
    if (bus) {
      EXPECT_TRUE((*bus)->flush(5s));
    }
  }
}

}  // namespace
}  // namespace nolva::bus
