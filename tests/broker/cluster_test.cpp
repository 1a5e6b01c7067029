// Several broker nodes on one loop sharing a MemoryBus: a console on one node reaches a daemon
// on another, presence crosses nodes, the newest connection of a machine wins wherever it is,
// and a node publishes nothing that no other node needs.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/detail/cluster_accounts.hpp"
#include "broker/detail/cluster_logins.hpp"
#include "broker/detail/cluster_records.hpp"
#include "broker/detail/cluster_router.hpp"
#include "broker/detail/hub.hpp"
#include "broker/fake_endpoint.hpp"
#include "bus/memory_bus.hpp"

namespace nolva::broker::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string envelope(const std::string& id, const std::string& to, const std::string& content) {
  return R"({"v":1,"id":")" + id + R"(","to":)" + to + R"(,"content":)" + content + "}";
}
std::string to_machine(const std::string& machine) { return R"({"kind":"daemon","machineId":")" + machine + R"("})"; }
std::string to_subscribers(const std::string& machine) {
  return R"({"kind":"machineSubscribers","machineId":")" + machine + R"("})";
}
std::string to_connection(const std::string& id) { return R"({"kind":"connection","connectionId":")" + id + R"("})"; }
const std::string kToUis = R"({"kind":"allUserUis"})";
const std::string kToDaemons = R"({"kind":"allUserDaemons"})";
std::string snapshot_request(const std::string& request) {
  return R"({"type":"machine.snapshot.requested","requestId":")" + request + R"("})";
}
std::string output(int n) {
  return R"({"type":"terminal.output","terminalId":"term_m1_1","seq":)" + std::to_string(n) +
         R"(,"encoding":"base64","byteLength":1,"data":"eA=="})";
}
const std::string kExited = R"({"type":"terminal.exited","terminalId":"term_m1_1"})";

Grant daemon_grant(const std::string& user, const std::string& machine) {
  return Grant{EndpointKind::Daemon, user, machine, "digest-" + machine, {}, {}};
}
Grant ui_grant(const std::string& user) { return Grant{EndpointKind::Interface, user, {}, {}, "tok_" + user, {}}; }

// One broker node: its registry, its bus and presence bucket, its router and hub.
struct Node {
  std::string id;
  Connections connections;
  std::unique_ptr<bus::Bus> bus;
  std::unique_ptr<bus::Bucket> presence;
  std::unique_ptr<bus::Bucket> liveness;
  Metrics metrics;
  std::unique_ptr<ClusterRouter> router;
  std::unique_ptr<Hub> hub;
  int clock = 0;
};

// Nodes A, B and C on one loop; alice has machines m1 and m2, bob has mb.
struct Cluster {
  boost::asio::io_context loop;
  bus::MemoryBusServer server{bus::MemoryBusServer::Clock::Manual};
  Accounts accounts{{{"m1", "alice", "one", "digest-m1", "2025-01-01T00:00:00Z"},
                     {"m2", "alice", "two", "digest-m2", "2025-01-01T00:00:00Z"},
                     {"mb", "bob", "bee", "digest-mb", "2025-01-01T00:00:00Z"}},
                    {{"tok_alice", "alice", "x", "2025-01-01T00:00:00Z"}, {"tok_bob", "bob", "y", "2025-01-01T00:00:00Z"}}};
  std::map<std::string, std::unique_ptr<Node>> nodes;
  std::map<std::string, std::unique_ptr<FakeEndpoint>> endpoints;  // by the test's name
  std::map<std::string, Node*> where;                             // by the test's name
  std::chrono::steady_clock::time_point steady{};                 // the routers' clock

  explicit Cluster(std::vector<std::string> ids = {"A", "B", "C"}) {
    for (const auto& id : ids) add_node(id);
  }

  Node& add_node(const std::string& id) {
    auto node = std::make_unique<Node>();
    Node& n = *node;
    n.id = id;
    // The events wired as the server wires them.
    bus::BusEvents events;
    events.reconnected = [&n] { n.router->bus_lost(); };
    events.lost = [&n](const bus::BusError& error) { n.router->lost(error); };
    n.bus = server.connect(loop, id, std::move(events));
    auto bucket = n.bus->bucket(bus::BucketOptions{std::string(kPresenceBucket), 0ms, 3, true, 1});
    EXPECT_TRUE(bucket) << bucket.error().message();
    n.presence = std::move(*bucket);
    bucket = n.bus->bucket(bus::BucketOptions{std::string(kNodesBucket), 60s, 3, true, 1});
    EXPECT_TRUE(bucket) << bucket.error().message();
    n.liveness = std::move(*bucket);
    n.metrics.cluster.emplace();
    auto now = [&n] { return n.id + "-t" + std::to_string(++n.clock); };
    n.router = std::make_unique<ClusterRouter>(n.connections, *n.bus, *n.presence, *n.liveness, *n.metrics.cluster,
                                               ClusterSettings{id, now, [this] { return steady; }});
    n.hub = std::make_unique<Hub>(n.connections, *n.router, n.metrics, accounts, "2026-01-01T00:00:00Z",
                                  HubHooks{now, {}});
    n.router->start();
    nodes[id] = std::move(node);
    settle();
    return n;
  }

  // Runs everything the nodes posted, and what that posted in turn.
  void settle() {
    loop.restart();
    while (loop.poll() > 0) {
    }
  }

  Node& node(const std::string& id) { return *nodes.at(id); }
  // Time passes for the routers of `alive`, which each tick once a second.
  void pass(std::chrono::seconds time, const std::vector<std::string>& alive) {
    for (auto s = 0s; s < time; s += 1s) {
      steady += 1s;
      for (const auto& id : alive) node(id).router->tick();
      settle();
    }
  }
  // A node that dies without a word: its entries stay in the buckets.
  void kill(const std::string& id) {
    Node& n = node(id);
    n.hub.reset();
    n.router.reset();
    n.presence.reset();
    n.liveness.reset();
    n.bus.reset();
    nodes.erase(id);
    settle();
  }
  FakeEndpoint& open(const std::string& node_id, const std::string& name, Grant grant, bool wait = true) {
    auto& endpoint = endpoints[name];
    endpoint = std::make_unique<FakeEndpoint>();
    Node& n = node(node_id);
    where[name] = &n;
    n.hub->opened(cluster_connection_id(node_id), std::move(grant), "127.0.0.1:1", *endpoint);
    if (wait) settle();
    return *endpoint;
  }
  FakeEndpoint& at(const std::string& name) { return *endpoints.at(name); }
  Connection& record(const std::string& name) { return *at(name).record; }
  const std::string& id_of(const std::string& name) { return record(name).id; }
  void send(const std::string& name, const std::string& text) {
    where.at(name)->hub->text(record(name), text);
    settle();
  }
  void gone(const std::string& name) {
    where.at(name)->hub->gone(record(name), "closed");
    settle();
  }
  void clear() {
    for (auto& [name, endpoint] : endpoints) endpoint->received.clear();
  }
  std::uint64_t published() {
    std::uint64_t total = 0;
    for (auto& [id, n] : nodes) total += server.published_by(id);
    return total;
  }
};

// The last broker.machines a console received, reduced to "m1:online:since" items.
std::vector<std::string> machines_seen(const FakeEndpoint& console) {
  for (auto it = console.received.rbegin(); it != console.received.rend(); ++it) {
    if (it->find(R"("type":"broker.machines")") == std::string::npos) continue;
    std::vector<std::string> seen;
    std::size_t at = 0;
    while ((at = it->find(R"("machineId":")", at)) != std::string::npos) {
      at += 13;
      std::string machine = it->substr(at, it->find('"', at) - at);
      std::size_t online = it->find(R"("online":)", at) + 9;
      bool is_online = it->compare(online, 4, "true") == 0;
      std::size_t since = it->find(R"("since":")", at) + 9;
      seen.push_back(machine + (is_online ? ":online:" : ":offline:") + it->substr(since, it->find('"', since) - since));
    }
    return seen;
  }
  return {};
}

TEST(Cluster, AConsoleOnOneNodeDrivesADaemonOnAnother) {
  Cluster c;
  FakeEndpoint& daemon = c.open("A", "d1", daemon_grant("alice", "m1"));
  FakeEndpoint& console = c.open("B", "u1", ui_grant("alice"));
  FakeEndpoint& watcher = c.open("C", "u2", ui_grant("alice"));
  FakeEndpoint& bob = c.open("B", "ub", ui_grant("bob"));
  EXPECT_THAT(machines_seen(console), ElementsAre("m1:online:A-t1", "m2:offline:2026-01-01T00:00:00Z"));

  // A request reaches the daemon as it would on one node, and subscribes the console.
  c.clear();
  c.send("u1", envelope("r1", to_machine("m1"), snapshot_request("req-1")));
  ASSERT_EQ(daemon.received.size(), 1u);
  EXPECT_THAT(daemon.received[0], HasSubstr(R"("requestId":"req-1")"));

  // The answer to that console alone, then output for the machine's subscribers, in order.
  c.send("d1", envelope("a1", to_connection(c.id_of("u1")), kExited));
  for (int i = 1; i <= 50; ++i) c.where.at("d1")->hub->text(c.record("d1"), envelope("o" + std::to_string(i), to_subscribers("m1"), output(i)));
  c.settle();
  ASSERT_EQ(console.received.size(), 51u);
  EXPECT_THAT(console.received[0], HasSubstr(R"("id":"a1")"));
  EXPECT_THAT(console.received[0], HasSubstr(R"("from":{"kind":"daemon","machineId":"m1"})"));
  for (int i = 1; i <= 50; ++i)
    EXPECT_THAT(console.received[i], HasSubstr(R"("seq":)" + std::to_string(i) + ",")) << i;
  EXPECT_TRUE(watcher.received.empty());  // not subscribed, and not the one asked
  EXPECT_TRUE(bob.received.empty());

  // Every console of the user, on every node, once.
  c.clear();
  c.send("d1", envelope("b1", kToUis, kExited));
  EXPECT_EQ(console.received.size(), 1u);
  EXPECT_EQ(watcher.received.size(), 1u);
  EXPECT_TRUE(bob.received.empty());
}

TEST(Cluster, AnEnvelopeForEveryDaemonReachesEachOnceWhereverItIs) {
  Cluster c;
  FakeEndpoint& d1 = c.open("A", "d1", daemon_grant("alice", "m1"));
  FakeEndpoint& d2 = c.open("C", "d2", daemon_grant("alice", "m2"));
  FakeEndpoint& db = c.open("C", "db", daemon_grant("bob", "mb"));
  c.open("B", "u1", ui_grant("alice"));
  c.clear();
  c.send("u1", envelope("r1", kToDaemons, snapshot_request("req-1")));
  EXPECT_EQ(d1.received.size(), 1u);
  EXPECT_EQ(d2.received.size(), 1u);
  EXPECT_TRUE(db.received.empty());
}

TEST(Cluster, TheConsolesNodeAnswersForMachinesItCannotReach) {
  Cluster c;
  c.open("A", "d1", daemon_grant("alice", "m1"));
  FakeEndpoint& console = c.open("B", "u1", ui_grant("alice"));
  struct Case {
    std::string name, machine, code;
  };
  for (const auto& k : {Case{"offline everywhere", "m2", "machine_offline"},
                        Case{"another user's, online elsewhere", "mb", "machine_not_found"},
                        Case{"unknown", "zz", "machine_not_found"}}) {
    SCOPED_TRACE(k.name);
    if (k.machine == "mb") c.open("C", "db", daemon_grant("bob", "mb"));
    c.clear();
    std::uint64_t before = c.server.published_by("B");
    c.send("u1", envelope("r1", to_machine(k.machine), snapshot_request("req-1")));
    ASSERT_EQ(console.received.size(), 1u);
    EXPECT_THAT(console.received[0], HasSubstr(R"("type":"request.failed")"));
    EXPECT_THAT(console.received[0], HasSubstr(R"("code":")" + k.code + "\""));
    EXPECT_EQ(c.server.published_by("B"), before);  // nothing went on the bus for it
  }
}

TEST(Cluster, ADaemonSpeaksToAConsoleOnAnotherNodeButNeverToADaemon) {
  Cluster c;
  c.open("A", "d1", daemon_grant("alice", "m1"));
  FakeEndpoint& d2 = c.open("B", "d2", daemon_grant("alice", "m2"));
  FakeEndpoint& console = c.open("B", "u1", ui_grant("alice"));
  FakeEndpoint& bob = c.open("B", "ub", ui_grant("bob"));
  c.clear();
  c.send("d1", envelope("x1", to_connection(c.id_of("d2")), kExited));
  c.send("d1", envelope("x2", to_connection(c.id_of("ub")), kExited));
  c.send("d1", envelope("x3", to_connection(c.id_of("u1")), kExited));
  EXPECT_TRUE(d2.received.empty());
  EXPECT_TRUE(bob.received.empty());
  ASSERT_EQ(console.received.size(), 1u);
  EXPECT_THAT(console.received[0], HasSubstr(R"("id":"x3")"));
}

TEST(Cluster, ANodePublishesNothingWhenNoOtherNodeHoldsTheUser) {
  Cluster c;
  FakeEndpoint& console = c.open("A", "u1", ui_grant("alice"));
  c.open("A", "d1", daemon_grant("alice", "m1"));
  c.open("B", "ub", ui_grant("bob"));  // another user elsewhere changes nothing
  std::uint64_t before = c.published();
  c.clear();
  c.send("u1", envelope("r1", to_machine("m1"), snapshot_request("req-1")));
  c.send("d1", envelope("o1", to_subscribers("m1"), output(1)));
  c.send("d1", envelope("o2", kToUis, kExited));
  c.send("d1", envelope("o3", to_connection(c.id_of("u1")), kExited));
  c.send("u1", envelope("r2", kToDaemons, snapshot_request("req-2")));
  EXPECT_EQ(console.received.size(), 3u);
  EXPECT_EQ(c.published(), before);

  // A console of alice on B: from then on her daemon's broadcasts cross, and only those.
  FakeEndpoint& far = c.open("B", "u2", ui_grant("alice"));
  c.clear();
  before = c.published();
  c.send("d1", envelope("o4", kToUis, kExited));
  c.send("d1", envelope("o5", to_connection(c.id_of("u1")), kExited));
  EXPECT_EQ(c.published(), before + 1);
  EXPECT_EQ(far.received.size(), 1u);

  // It left: nothing crosses again.
  c.gone("u2");
  before = c.published();
  c.send("d1", envelope("o6", kToUis, kExited));
  EXPECT_EQ(c.published(), before);
}

// A console's request from another node counts as that node holding the user's consoles for a
// while, before its presence entry arrives: the answers broadcast meanwhile are not kept back.
TEST(Cluster, ARequestFromAnotherNodeOpensTheWayBackBeforePresenceSaysSo) {
  Cluster c({"A"});
  FakeEndpoint& daemon = c.open("A", "d1", daemon_grant("alice", "m1"));
  auto other = c.server.connect(c.loop, "Z");  // a node whose console's entry is not written yet
  BusHeader head{"Z", "alice", BusHeader::Control::None, false, "conn_Z_0123456789abcdef", protocol::route::Daemon{"m1"},
                 "0123456789ab", 1};
  other->publish(daemon_subject("alice", "m1"), encode_bus_message(head, envelope("r1", to_machine("m1"), snapshot_request("q"))));
  c.settle();
  ASSERT_EQ(daemon.received.size(), 1u);

  auto broadcast = [&] {
    std::uint64_t before = c.server.published_by("A");
    c.send("d1", envelope("o1", to_subscribers("m1"), output(1)));
    return c.server.published_by("A") - before;
  };
  EXPECT_EQ(broadcast(), 1u);
  c.steady += ClusterRouter::kConsoleHint - 1s;
  EXPECT_EQ(broadcast(), 1u);
  c.steady += 2s;
  EXPECT_EQ(broadcast(), 0u) << "the hint ran out and presence never said so";
}

TEST(Cluster, ANodeSubscribesToWhatItsConnectionsNeedWhileTheyAreThere) {
  Cluster c({"A"});
  auto subjects = [&] { return c.server.subscriptions_of("A"); };
  const std::string node = node_subject("A"), ui = ui_subject("alice"), m1 = daemon_subject("alice", "m1");
  EXPECT_THAT(subjects(), ElementsAre(node));
  c.open("A", "u1", ui_grant("alice"));
  c.open("A", "u2", ui_grant("alice"));
  EXPECT_THAT(subjects(), ElementsAre(node, ui));  // once for both
  c.open("A", "d1", daemon_grant("alice", "m1"));
  c.open("A", "d1b", daemon_grant("alice", "m1"));  // replaces d1 on the same node
  EXPECT_THAT(subjects(), ElementsAre(node, ui, m1));
  c.gone("d1");
  c.gone("u1");
  EXPECT_THAT(subjects(), ElementsAre(node, ui, m1));
  c.gone("u2");
  c.gone("d1b");
  EXPECT_THAT(subjects(), ElementsAre(node));
}

TEST(Cluster, PresenceCrossesNodes) {
  Cluster c;
  FakeEndpoint& console = c.open("B", "u1", ui_grant("alice"));
  EXPECT_FALSE(c.node("C").hub->online("m1"));
  c.open("A", "d1", daemon_grant("alice", "m1"));
  EXPECT_THAT(machines_seen(console), ElementsAre("m1:online:A-t1", "m2:offline:2026-01-01T00:00:00Z"));
  EXPECT_TRUE(c.node("C").hub->online("m1"));
  EXPECT_FALSE(c.node("C").hub->online_here("m1"));
  EXPECT_EQ(c.node("C").metrics.cluster->presence_machines, 1u);

  std::size_t told = console.received.size();
  c.gone("d1");
  EXPECT_EQ(console.received.size(), told + 1);  // told once
  EXPECT_THAT(machines_seen(console), ElementsAre("m1:offline:B-t1", "m2:offline:2026-01-01T00:00:00Z"));
  EXPECT_FALSE(c.node("C").hub->online("m1"));
  EXPECT_EQ(c.node("C").metrics.cluster->presence_machines, 0u);

  // A node that joins later learns what is online from the bucket.
  c.open("A", "d2", daemon_grant("alice", "m2"));
  Node& late = c.add_node("D");
  EXPECT_TRUE(late.hub->online("m2"));
  EXPECT_FALSE(late.hub->online("m1"));
}

TEST(Cluster, TheNewestConnectionOfAMachineWinsAcrossNodes) {
  struct Case {
    std::string name;
    bool settle_between;  // the first node sees its own write before the second connects
  };
  for (const auto& k : {Case{"one after the other", true}, Case{"both before either node hears of the other", false}}) {
    SCOPED_TRACE(k.name);
    Cluster c;
    FakeEndpoint& console = c.open("C", "u1", ui_grant("alice"));
    FakeEndpoint& first = c.open("A", "d1", daemon_grant("alice", "m1"), k.settle_between);
    FakeEndpoint& second = c.open("B", "d2", daemon_grant("alice", "m1"), k.settle_between);
    c.settle();
    EXPECT_EQ(first.close_code, kCloseNormal);
    EXPECT_EQ(first.close_reason, "replaced by a newer connection of this machine");
    EXPECT_EQ(second.close_code, 0);
    EXPECT_THAT(machines_seen(console), ElementsAre("m1:online:B-t1", "m2:offline:2026-01-01T00:00:00Z"));

    // The old one going takes nothing offline anywhere.
    c.clear();
    c.gone("d1");
    for (const char* n : {"A", "B", "C"}) EXPECT_TRUE(c.node(n).hub->online("m1")) << n;
    c.send("u1", envelope("r1", to_machine("m1"), snapshot_request("req-1")));
    EXPECT_TRUE(first.received.empty());
    EXPECT_EQ(second.received.size(), 1u);
    EXPECT_TRUE(console.received.empty());  // no offline flicker either
  }
}

TEST(Cluster, AnEraseThatRacesAWriteDoesNotTakeTheMachineOffline) {
  Cluster c;
  FakeEndpoint& console = c.open("C", "u1", ui_grant("alice"));
  c.open("A", "d1", daemon_grant("alice", "m1"));
  // B's daemon connects and A's goes before either node hears of the other's change: A still
  // believes its entry is the one in the bucket and erases it after B wrote.
  c.open("B", "d2", daemon_grant("alice", "m1"), false);
  c.where.at("d1")->hub->gone(c.record("d1"), "closed");
  c.settle();
  for (const char* n : {"A", "B", "C"}) EXPECT_TRUE(c.node(n).hub->online("m1")) << n;
  EXPECT_THAT(machines_seen(console), ElementsAre("m1:online:B-t1", "m2:offline:2026-01-01T00:00:00Z"));
}

// Alice's daemon d1 (m1) on A, her consoles u1 on B and u2 on A; d3 (m2) connects on C when a
// step says so.
TEST(Cluster, AConsoleOnAnotherNodeHoldsTheDaemonBack) {
  enum class Step { Congest, Uncongest, Drain, Sends, Gone, OpenD3 };
  struct Action {
    Step step;
    std::string name;
  };
  struct Case {
    std::string name;
    std::vector<Action> actions;
    std::string daemon;  // the one whose state is checked
    bool paused;
    int resumes;
  };
  using S = Step;
  const std::vector<Case> cases = {
      {"a congested console elsewhere holds back the next message",
       {{S::Congest, "u1"}, {S::Sends, "d1"}}, "d1", true, 0},
      {"drained elsewhere: read again", {{S::Congest, "u1"}, {S::Sends, "d1"}, {S::Uncongest, "u1"}, {S::Drain, "u1"}},
       "d1", false, 1},
      {"below the high mark but not drained: still waiting",
       {{S::Congest, "u1"}, {S::Sends, "d1"}, {S::Uncongest, "u1"}}, "d1", true, 0},
      {"drained elsewhere while a console here is congested",
       {{S::Congest, "u1"}, {S::Congest, "u2"}, {S::Sends, "d1"}, {S::Uncongest, "u1"}, {S::Drain, "u1"}}, "d1", true, 0},
      {"drained here while a console elsewhere is congested",
       {{S::Congest, "u1"}, {S::Congest, "u2"}, {S::Sends, "d1"}, {S::Uncongest, "u2"}, {S::Drain, "u2"}}, "d1", true, 0},
      {"both drained",
       {{S::Congest, "u1"}, {S::Congest, "u2"}, {S::Sends, "d1"}, {S::Uncongest, "u2"}, {S::Drain, "u2"},
        {S::Uncongest, "u1"}, {S::Drain, "u1"}},
       "d1", false, 1},
      {"the congested console elsewhere leaves", {{S::Congest, "u1"}, {S::Sends, "d1"}, {S::Gone, "u1"}}, "d1", false, 1},
      {"a daemon that connects while a console is congested is held too",
       {{S::Congest, "u1"}, {S::OpenD3, ""}, {S::Sends, "d3"}}, "d3", true, 0},
      {"and read again with the others", {{S::Congest, "u1"}, {S::OpenD3, ""}, {S::Sends, "d3"}, {S::Uncongest, "u1"},
                                           {S::Drain, "u1"}},
       "d3", false, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c;
    c.open("A", "d1", daemon_grant("alice", "m1"));
    c.open("B", "u1", ui_grant("alice"));
    c.open("A", "u2", ui_grant("alice"));
    for (const auto& a : k.actions) {
      Hub& hub = *c.where.at(a.name.empty() ? "d1" : a.name)->hub;
      switch (a.step) {
        case S::Congest: hub.congestion(c.record(a.name), true); break;
        case S::Uncongest: hub.congestion(c.record(a.name), false); break;
        case S::Drain: hub.drained(c.record(a.name)); break;
        case S::Sends:
          hub.text(c.record(a.name), envelope("o", kToUis, R"({"type":"terminal.exited","terminalId":"term_)" +
                                                                 c.record(a.name).machine_id() + R"(_1"})"));
          break;
        case S::Gone: hub.gone(c.record(a.name), "closed"); break;
        case S::OpenD3: c.open("C", "d3", daemon_grant("alice", "m2")); break;
      }
      c.settle();
    }
    EXPECT_EQ(c.at(k.daemon).paused, k.paused);
    EXPECT_EQ(c.at(k.daemon).resumes, k.resumes);
  }
}

// A hold stops only what is still to come: what the daemon's node already put on the bus would
// all land in the console's queue. So a daemon's node stops reading once a window of its output
// is on the way to a console's node unacknowledged, whether or not any console is congested.
TEST(Cluster, ADaemonWaitsForTheConsolesNodeToTakeInWhatIsOnTheWay) {
  enum class Then { Nothing, Settle, NodeGone, ConsolesGone, BusLost };
  struct Case {
    std::string name;
    Then then;
    bool paused;
  };
  const std::vector<Case> cases = {
      {"a window on the way: the daemon waits", Then::Nothing, true},
      {"taken in and acknowledged: read again", Then::Settle, false},
      {"the console's node dies: nothing to wait for", Then::NodeGone, false},
      {"its last console leaves: nothing to wait for", Then::ConsolesGone, false},
      {"acknowledgements lost with other messages: the window starts afresh", Then::BusLost, false},
  };
  const std::string output(64 << 10, 'A');  // base64 of 48 KiB
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c;
    c.open("A", "d1", daemon_grant("alice", "m1"));
    c.open("B", "u1", ui_grant("alice"));
    Hub& hub = *c.node("A").hub;
    // Output the console's node has not taken in yet: nothing runs on the loop meanwhile.
    std::size_t sent = 0;
    while (!c.at("d1").paused && sent <= ClusterRouter::kWindow + output.size()) {
      hub.text(c.record("d1"), envelope("o", kToUis, R"({"type":"terminal.output","terminalId":"term_m1_1","seq":)" +
                                                         std::to_string(sent / 4 * 3) +
                                                         R"(,"encoding":"base64","byteLength":49152,"data":")" + output +
                                                         R"("})"));
      sent += output.size();
    }
    ASSERT_TRUE(c.at("d1").paused) << "never waited";
    EXPECT_GE(sent, ClusterRouter::kWindow - output.size()) << "waited before a window was on the way";
    switch (k.then) {
      case Then::Nothing: break;
      case Then::Settle: c.settle(); break;
      case Then::NodeGone:
        c.kill("B");
        c.pass(ClusterRouter::kNodeTimeout + 2s, {"A"});
        break;
      case Then::ConsolesGone:
        c.server.lose_messages("B", ui_subject("alice"), 1000);  // nothing of it is taken in
        c.gone("u1");
        break;
      case Then::BusLost:
        c.server.lose_messages("B", ui_subject("alice"), 1000);
        c.node("A").router->bus_lost();
        break;
    }
    if (k.then != Then::Nothing) c.settle();
    EXPECT_EQ(c.at("d1").paused, k.paused);
    if (k.then == Then::Settle) {
      // Everything arrived, in order, and nothing closed the console.
      std::size_t outputs = 0;
      for (const auto& m : c.at("u1").received) outputs += m.find("terminal.output") != std::string::npos;
      EXPECT_EQ(outputs * output.size(), sent);
      EXPECT_EQ(c.at("u1").close_code, 0);
    }
  }
}

TEST(Cluster, CongestionStaysOffTheBusWhenNoOtherNodeHoldsADaemonOfTheUser) {
  Cluster c;
  c.open("A", "u1", ui_grant("alice"));
  c.open("B", "db", daemon_grant("bob", "mb"));
  std::uint64_t before = c.published();
  c.node("A").hub->congestion(c.record("u1"), true);
  c.node("A").hub->congestion(c.record("u1"), false);
  c.node("A").hub->drained(c.record("u1"));
  c.settle();
  EXPECT_EQ(c.published(), before);
}

TEST(Cluster, ANodeRestartedUnderItsOldNameClearsWhatItLeftInPresence) {
  Cluster c;
  c.open("A", "d1", daemon_grant("alice", "m1"));
  c.open("A", "u1", ui_grant("alice"));
  c.kill("A");  // its entries stay
  EXPECT_TRUE(c.node("B").hub->online("m1"));
  c.add_node("A");
  for (const char* n : {"A", "B", "C"}) EXPECT_FALSE(c.node(n).hub->online("m1")) << n;
  // Its old console entry is gone too: nothing of alice's crosses to A.
  c.open("B", "d2", daemon_grant("alice", "m2"));
  FakeEndpoint& console = c.open("B", "u2", ui_grant("alice"));
  c.clear();
  std::uint64_t before = c.published();
  c.send("d2", envelope("o1", kToUis, R"({"type":"terminal.exited","terminalId":"term_m2_1"})"));
  EXPECT_EQ(console.received.size(), 1u);
  EXPECT_EQ(c.published(), before);
}

TEST(Cluster, AnEnvelopeLargerThanABusMessageCrossesWhole) {
  Cluster c;
  c.open("A", "d1", daemon_grant("alice", "m1"));
  FakeEndpoint& near = c.open("A", "u1", ui_grant("alice"));
  FakeEndpoint& far = c.open("B", "u2", ui_grant("alice"));
  auto large = [](char fill) {
    std::string data((kBusChunk * 5) / 2, fill);  // base64 letters
    return envelope("big", kToUis, R"({"type":"terminal.output","terminalId":"term_m1_1","seq":1,)"
                                   R"("encoding":"base64","byteLength":1,"data":")" + data + R"("})");
  };
  c.clear();
  std::uint64_t before = c.server.published_by("A");
  c.send("d1", large('A'));
  EXPECT_EQ(c.server.published_by("A"), before + 3) << "in chunks no larger than a bus message";
  ASSERT_EQ(near.received.size(), 1u);
  ASSERT_EQ(far.received.size(), 1u);
  EXPECT_EQ(far.received[0], near.received[0]);
  EXPECT_GT(far.received[0].size(), 2 * kBusChunk);

  // One part lost: the message is dropped whole, and the next one arrives whole.
  c.clear();
  c.server.drop_messages("B", 1);
  c.send("d1", large('B'));
  EXPECT_TRUE(far.received.empty());
  c.send("d1", large('C'));
  ASSERT_EQ(far.received.size(), 1u);
  EXPECT_EQ(far.received[0], near.received.back());
}

TEST(Cluster, ANodeThatStopsBeatingIsTakenForDead) {
  Cluster c;
  FakeEndpoint& console = c.open("B", "u1", ui_grant("alice"));
  c.open("A", "d1", daemon_grant("alice", "m1"));
  c.open("A", "u2", ui_grant("alice"));
  FakeEndpoint& d2 = c.open("C", "d2", daemon_grant("alice", "m2"));
  // A's console holds alice's daemons back.
  c.node("A").hub->congestion(c.record("u2"), true);
  c.settle();
  c.send("d2", envelope("o1", kToUis, R"({"type":"terminal.exited","terminalId":"term_m2_1"})"));
  ASSERT_TRUE(d2.paused);

  // Alive while it beats.
  c.pass(ClusterRouter::kNodeTimeout * 2, {"A", "B", "C"});
  EXPECT_TRUE(c.node("B").hub->online("m1"));
  EXPECT_TRUE(d2.paused);

  c.kill("A");
  std::size_t told = console.received.size();
  c.pass(ClusterRouter::kNodeTimeout - 1s, {"B", "C"});
  EXPECT_TRUE(c.node("B").hub->online("m1")) << "not before its time is up";
  c.pass(2s, {"B", "C"});
  for (const char* n : {"B", "C"}) EXPECT_FALSE(c.node(n).hub->online("m1")) << n;
  EXPECT_GT(console.received.size(), told);
  EXPECT_THAT(machines_seen(console), ElementsAre(::testing::StartsWith("m1:offline:B-t"), "m2:online:C-t1"));
  EXPECT_FALSE(d2.paused) << "its congested console holds nothing back any more";
  EXPECT_EQ(d2.resumes, 1);

  // Its entries are gone from the bucket: a node joining now sees m1 offline at once.
  Node& late = c.add_node("D");
  EXPECT_FALSE(late.hub->online("m1"));
  EXPECT_TRUE(late.hub->online("m2"));
}

TEST(Cluster, ANodeThatLeavesIsGoneAtOnce) {
  Cluster c;
  c.open("A", "u1", ui_grant("alice"));
  FakeEndpoint& daemon = c.open("B", "d1", daemon_grant("alice", "m1"));
  c.node("A").hub->congestion(c.record("u1"), true);
  c.settle();
  c.send("d1", envelope("o1", kToUis, kExited));
  ASSERT_TRUE(daemon.paused);
  c.pass(ClusterRouter::kBeat, {"A", "B", "C"});
  c.node("A").router->leave();
  c.settle();
  EXPECT_FALSE(daemon.paused) << "without waiting out the node's time";
}

TEST(Cluster, ANodeThatLostBusMessagesClosesTheConsolesWhoseTrafficCrosses) {
  Cluster c;
  FakeEndpoint& crossing = c.open("B", "u1", ui_grant("alice"));
  c.open("A", "d1", daemon_grant("alice", "m1"));
  FakeEndpoint& local = c.open("B", "ub", ui_grant("bob"));
  c.open("B", "db", daemon_grant("bob", "mb"));
  FakeEndpoint& daemon = c.at("d1");
  c.server.disconnect("B");
  c.pass(3s, {"A", "B", "C"});  // its writes fail meanwhile, and are tried again once a tick
  EXPECT_EQ(crossing.close_code, 0);
  c.server.reconnect("B");
  c.pass(1s, {"A", "B", "C"});
  EXPECT_EQ(crossing.close_code, kCloseServiceRestart);
  EXPECT_EQ(local.close_code, 0) << "bob's traffic never left B";
  EXPECT_EQ(daemon.close_code, 0) << "its console retries what did not arrive";
  for (const char* n : {"A", "B", "C"}) EXPECT_TRUE(c.node(n).hub->online("mb")) << n;

  // Messages dropped as for a slow consumer: the same.
  FakeEndpoint& again = c.open("B", "u3", ui_grant("alice"));
  c.server.drop_messages("B", 1);
  c.send("d1", envelope("o1", kToUis, kExited));
  EXPECT_EQ(again.close_code, kCloseServiceRestart);
}

// A NATS server that dies holding messages loses them without a word to anyone: the numbers
// on the messages that follow tell the receiving node, which closes what they were for.
TEST(Cluster, AMessageLostWithoutAWordClosesWhatItWasFor) {
  const std::string large = envelope("big", kToUis, R"({"type":"terminal.output","terminalId":"term_m1_1","seq":1,)"
                                                    R"("encoding":"base64","byteLength":1,"data":")" +
                                                        std::string((kBusChunk * 5) / 2, 'A') + R"("})");
  struct Case {
    std::string name;
    std::string losing;   // the node the message was for
    std::string subject;  // where it was lost
    std::string sender;   // who sends (three times; the second is lost)
    std::function<std::string(Cluster&)> text;
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"output for every console of the user", "B", ui_subject("alice"), "d1",
       [](Cluster&) { return envelope("o", kToUis, kExited); }, {"u1", "u2"}},
      {"output for a machine's subscribers", "B", ui_subject("alice"), "d1",
       [](Cluster&) { return envelope("o", to_subscribers("m1"), output(1)); }, {"u1", "u2"}},
      {"a part of an envelope carried in chunks", "B", ui_subject("alice"), "d1",
       [&large](Cluster&) { return large; }, {"u1", "u2"}},
      {"an answer to one console", "B", node_subject("B"), "d1",
       [](Cluster& c) { return envelope("a", to_connection(c.id_of("u1")), kExited); }, {"u1", "u2"}},
      // The daemon stays (closed, it would end): the consoles that sent to it resynchronise.
      {"a request to the daemon", "A", daemon_subject("alice", "m1"), "u1",
       [](Cluster&) { return envelope("r", to_machine("m1"), snapshot_request("req")); }, {"u1", "u2"}},
      {"a request to every daemon of the user", "A", node_subject("A"), "u1",
       [](Cluster&) { return envelope("r", kToDaemons, snapshot_request("req")); }, {"u1", "u2"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c;
    c.open("A", "d1", daemon_grant("alice", "m1"));
    c.open("B", "u1", ui_grant("alice"));
    c.open("B", "u2", ui_grant("alice"));
    c.open("C", "u3", ui_grant("alice"));
    // bob's traffic crosses between B and C only.
    c.open("B", "ub", ui_grant("bob"));
    c.open("B", "db", daemon_grant("bob", "mb"));
    c.open("C", "uc", ui_grant("bob"));
    c.send("u1", envelope("s", to_machine("m1"), snapshot_request("sub")));  // u1 subscribes to m1
    c.send(k.sender, k.text(c));
    for (const auto& [name, endpoint] : c.endpoints) ASSERT_EQ(endpoint->close_code, 0) << name;
    c.server.lose_messages(k.losing, k.subject, 1);
    c.send(k.sender, k.text(c));
    c.send(k.sender, k.text(c));
    for (const auto& [name, endpoint] : c.endpoints) {
      bool closed = std::find(k.closed.begin(), k.closed.end(), name) != k.closed.end();
      EXPECT_EQ(endpoint->close_code, closed ? kCloseServiceRestart : 0) << name;
    }
    EXPECT_EQ(c.node(k.losing).metrics.cluster->bus_gaps, 1u);
    EXPECT_THAT(c.node(k.losing).metrics.render(), HasSubstr("nolva_broker_bus_gaps_total 1\n"));
  }
}

TEST(Cluster, ALostReleaseLetsTheHeldDaemonGoOnceTheGapShows) {
  Cluster c;
  FakeEndpoint& daemon = c.open("B", "d1", daemon_grant("alice", "m1"));
  c.open("A", "u1", ui_grant("alice"));
  c.node("A").hub->congestion(c.record("u1"), true);
  c.settle();
  c.send("d1", envelope("o1", kToUis, kExited));
  ASSERT_TRUE(daemon.paused);
  c.server.lose_messages("B", node_subject("B"), 1);
  c.node("A").hub->congestion(c.record("u1"), false);
  c.node("A").hub->drained(c.record("u1"));
  c.settle();
  EXPECT_TRUE(daemon.paused) << "the release never arrived";
  // The next message from A to B shows the gap.
  c.send("u1", envelope("r1", kToDaemons, snapshot_request("req-1")));
  EXPECT_FALSE(daemon.paused);
  EXPECT_EQ(daemon.close_code, 0);
  EXPECT_EQ(c.at("u1").close_code, kCloseServiceRestart) << "a request it sent before may be lost too";
}

// Numbers that jump for a reason other than loss close nothing.
TEST(Cluster, NumbersThatJumpWithoutLossCloseNothing) {
  Cluster c;
  c.open("A", "d1", daemon_grant("alice", "m1"));
  c.open("C", "u3", ui_grant("alice"));
  c.open("B", "u1", ui_grant("alice"));
  c.send("d1", envelope("o1", kToUis, kExited));
  // B stops listening to alice's consoles' subject while A goes on publishing to C.
  c.gone("u1");
  for (int i = 0; i < 3; ++i) c.send("d1", envelope("o2", kToUis, kExited));
  FakeEndpoint& again = c.open("B", "u2", ui_grant("alice"));
  c.send("d1", envelope("o3", kToUis, kExited));
  ASSERT_FALSE(again.received.empty());
  EXPECT_THAT(again.received.back(), HasSubstr(R"("id":"o3")"));
  EXPECT_EQ(again.close_code, 0);

  // A starts again: its numbers start again too.
  c.kill("A");
  c.add_node("A");
  FakeEndpoint& d2 = c.open("A", "d2", daemon_grant("alice", "m2"));
  const std::string exited = R"({"type":"terminal.exited","terminalId":"term_m2_1"})";
  c.send("d2", envelope("o4", kToUis, exited));
  c.send("d2", envelope("o5", kToUis, exited));
  EXPECT_THAT(again.received.back(), HasSubstr(R"("id":"o5")"));
  EXPECT_EQ(again.close_code, 0);
  EXPECT_EQ(c.at("u3").close_code, 0);
  EXPECT_EQ(d2.close_code, 0);
  for (const char* n : {"B", "C"}) EXPECT_EQ(c.node(n).metrics.cluster->bus_gaps, 0u) << n;
}

TEST(Cluster, ANodeTakenForDeadWhileAliveWritesItsPresenceAgain) {
  Cluster c;
  c.open("A", "d1", daemon_grant("alice", "m1"));
  c.open("A", "u1", ui_grant("alice"));
  FakeEndpoint& d2 = c.open("B", "d2", daemon_grant("alice", "m2"));
  // A is silent past the timeout (a pause, a cut), then beats again.
  c.pass(ClusterRouter::kNodeTimeout + 1s, {"B", "C"});
  c.pass(1s, {"A", "B", "C"});
  for (const char* n : {"B", "C"}) EXPECT_TRUE(c.node(n).hub->online("m1")) << n;
  FakeEndpoint& console = c.at("u1");
  console.received.clear();
  c.send("d2", envelope("o1", kToUis, R"({"type":"terminal.exited","terminalId":"term_m2_1"})"));
  EXPECT_EQ(console.received.size(), 1u) << "B publishes to A's consoles again";
  EXPECT_EQ(d2.close_code, 0);
}

// A node cut off from the bus keeps the logins it takes meanwhile; the bucket gets them, and
// loses the ones ended meanwhile, once the bus is back.
TEST(ClusterLogins, WhatTheBusRefusedIsWrittenOnceItIsBack) {
  constexpr long long kNow = 1'800'000'000;
  boost::asio::io_context loop;
  bus::MemoryBusServer server{bus::MemoryBusServer::Clock::Manual};
  auto settle = [&] {
    loop.restart();
    while (loop.poll() > 0) {
    }
  };
  auto a = server.connect(loop, "A");
  auto b = server.connect(loop, "B");
  auto a_bucket = a->bucket(logins_bucket_options(LoginLimits{}.lifetime));
  auto b_bucket = b->bucket(logins_bucket_options(LoginLimits{}.lifetime));
  ASSERT_TRUE(a_bucket && b_bucket);
  bus::Bucket& elsewhere = **b_bucket;
  auto in_bucket = [&](const std::string& digest) {
    auto entry = elsewhere.get(login_key(digest));
    return entry && entry->has_value();
  };

  LoginSessions there;  // another node's, written by it
  there.add("cookie-there", "bob", "ui_bob", kNow);
  std::string made_there = there.find("cookie-there", kNow)->cookie_sha256;
  elsewhere.put(login_key(made_there), encode_login_session(there.all().begin()->second));

  LoginSessions here;
  LoginBucket shared(**a_bucket);
  here.add("cookie-before", "alice", "ui_alice", kNow);
  std::string before = here.find("cookie-before", kNow)->cookie_sha256;
  shared.sync(here.all());
  settle();
  ASSERT_TRUE(in_bucket(before));

  server.disconnect("A");
  here.add("cookie-during", "alice", "ui_alice", kNow);
  std::string during = here.find("cookie-during", kNow)->cookie_sha256;
  here.end("cookie-before");
  shared.sync(here.all());
  settle();
  for (int tick = 0; tick < 3; ++tick) {
    shared.tick(here.all());
    settle();
  }
  EXPECT_FALSE(in_bucket(during)) << "the bus refused it";
  EXPECT_TRUE(in_bucket(before)) << "the bus refused its erase";
  EXPECT_TRUE(shared.ending(before)) << "so the bucket's copy must not be taken back in";

  server.reconnect("A");
  settle();
  shared.tick(here.all());
  settle();
  EXPECT_TRUE(in_bucket(during));
  EXPECT_FALSE(in_bucket(before));
  EXPECT_FALSE(shared.ending(before));
  EXPECT_TRUE(in_bucket(made_there)) << "what the bucket has and this node never had stays";

  // Taken: nothing more is written.
  std::uint64_t writes = server.published_by("A");
  shared.tick(here.all());
  shared.sync(here.all());
  settle();
  EXPECT_EQ(server.published_by("A"), writes);
}

}  // namespace
}  // namespace nolva::broker::detail
