// The hub without sockets: which connection a machine keeps, who receives what, and when a
// daemon is held back for a console that cannot keep up.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/detail/hub.hpp"
#include "broker/fake_endpoint.hpp"

namespace nolva::broker::detail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string envelope(const std::string& to, const std::string& content) {
  return R"({"v":1,"id":"e1","to":)" + to + R"(,"content":)" + content + "}";
}
const std::string kExited = R"({"type":"terminal.exited","terminalId":"term_m1_1"})";
const std::string kToUis = envelope(R"({"kind":"allUserUis"})", kExited);

Grant daemon_grant(const std::string& user, const std::string& machine) {
  return Grant{EndpointKind::Daemon, user, machine, "digest-" + machine, {}, {}};
}
Grant ui_grant(const std::string& user, const std::string& token) {
  return Grant{EndpointKind::Interface, user, {}, {}, token, {}};
}

// alice: machines m1 and m2 and a token; bob: machine mb and a token.
struct HubFixture {
  Accounts accounts;
  Connections connections;
  MemoryRouter router{connections};
  Metrics metrics;
  int presence_changes = 0;
  int clock = 0;
  Hub hub{connections, router, metrics, accounts, "2026-01-01T00:00:00Z",
          HubHooks{[this] { return "t" + std::to_string(++clock); }, [this] { ++presence_changes; }}};
  std::map<std::string, std::unique_ptr<FakeEndpoint>> endpoints;

  HubFixture() {
    accounts = Accounts({{"m1", "alice", "one", "digest-m1", "2025-01-01T00:00:00Z"},
                         {"m2", "alice", "two", "digest-m2", "2025-01-01T00:00:00Z"},
                         {"mb", "bob", "bee", "digest-mb", "2025-01-01T00:00:00Z"}},
                        {{"tok_a", "alice", "x", "2025-01-01T00:00:00Z"}, {"tok_b", "bob", "y", "2025-01-01T00:00:00Z"}});
  }
  FakeEndpoint& open(const std::string& id, Grant grant) {
    auto& endpoint = endpoints[id];
    endpoint = std::make_unique<FakeEndpoint>();
    hub.opened(id, std::move(grant), "127.0.0.1:1", *endpoint);
    return *endpoint;
  }
  FakeEndpoint& at(const std::string& id) { return *endpoints.at(id); }
  Connection& record(const std::string& id) { return *at(id).record; }
  void gone(const std::string& id) { hub.gone(record(id), "closed"); }
  void clear() {
    for (auto& [id, endpoint] : endpoints) endpoint->received.clear();
  }
};

TEST(Hub, TheNewestConnectionOfAMachineWins) {
  HubFixture f;
  FakeEndpoint& console = f.open("u1", ui_grant("alice", "tok_a"));
  FakeEndpoint& first = f.open("d1", daemon_grant("alice", "m1"));
  FakeEndpoint& second = f.open("d2", daemon_grant("alice", "m1"));
  EXPECT_EQ(first.close_code, kCloseNormal);
  EXPECT_EQ(first.close_reason, "replaced by a newer connection of this machine");
  EXPECT_EQ(second.close_code, 0);
  EXPECT_EQ(f.metrics.daemon_connections, 2u);  // the old one counts until it is gone

  // The console's messages for m1 reach the newer connection only.
  f.clear();
  f.hub.text(f.record("u1"), envelope(R"({"kind":"daemon","machineId":"m1"})",
                                      R"({"type":"machine.snapshot.requested","requestId":"r1"})"));
  EXPECT_TRUE(first.received.empty());
  EXPECT_EQ(second.received.size(), 1u);

  // The old one leaving does not take the machine offline; the newer one leaving does.
  int changes = f.presence_changes;
  f.gone("d1");
  EXPECT_TRUE(f.hub.online("m1"));
  EXPECT_EQ(f.presence_changes, changes);
  f.clear();
  f.gone("d2");
  EXPECT_FALSE(f.hub.online("m1"));
  EXPECT_EQ(f.presence_changes, changes + 1);
  ASSERT_EQ(console.received.size(), 1u);  // broker.machines, with m1 offline since now
  EXPECT_THAT(console.received[0], HasSubstr(R"("machineId":"m1","name":"one","online":false)"));
  EXPECT_EQ(f.metrics.daemon_connections, 0u);
  EXPECT_EQ(f.connections.presence("m1")->since, "t3");
  EXPECT_TRUE(f.connections.online_machines().empty());
}

TEST(Hub, ADaemonMessageReachesWhatItMayName) {
  struct Case {
    std::string name, to;
    std::vector<std::string> receivers;
    std::string refusal;  // the metric counted when dropped
  };
  const std::vector<Case> cases = {
      {"every console of its user", R"({"kind":"allUserUis"})", {"u1", "u2"}, ""},
      {"one console", R"({"kind":"connection","connectionId":"u2"})", {"u2"}, ""},
      {"another user's console", R"({"kind":"connection","connectionId":"ub"})", {}, ""},
      {"its subscribers", R"({"kind":"machineSubscribers","machineId":"m1"})", {"u1"}, ""},
      {"another machine's subscribers", R"({"kind":"machineSubscribers","machineId":"m2"})", {}, "invalid_target"},
      {"another daemon of its user", R"({"kind":"connection","connectionId":"d2"})", {}, "invalid_target"},
      {"every daemon", R"({"kind":"allUserDaemons"})", {}, "invalid_target"},
      {"a daemon", R"({"kind":"daemon","machineId":"m2"})", {}, "invalid_target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubFixture f;
    f.open("d1", daemon_grant("alice", "m1"));
    f.open("d2", daemon_grant("alice", "m2"));
    f.open("u1", ui_grant("alice", "tok_a"));
    f.open("u2", ui_grant("alice", "tok_a"));
    f.open("ub", ui_grant("bob", "tok_b"));
    f.router.subscribe(f.record("u1"), "m1");
    f.clear();
    f.hub.text(f.record("d1"), envelope(c.to, kExited));
    for (const char* id : {"d1", "d2", "u1", "u2", "ub"}) {
      bool wanted = std::find(c.receivers.begin(), c.receivers.end(), id) != c.receivers.end();
      ASSERT_EQ(f.at(id).received.size(), wanted ? 1u : 0u) << id;
      if (wanted) {
        EXPECT_THAT(f.at(id).received[0], HasSubstr(R"("from":{"kind":"daemon","machineId":"m1"})"));
      }
    }
    if (!c.refusal.empty()) {
      EXPECT_EQ(f.metrics.refusals[c.refusal], 1u);
    }
  }
}

// Steps on alice's daemon d1 (m1), her consoles u1 and u2, and bob's console ub.
TEST(Hub, ADaemonWaitsWhileAConsoleOfItsUserIsCongested) {
  enum class Step { Congest, Uncongest, Drain, DaemonSends, Gone };
  struct Action {
    Step step;
    std::string id;
  };
  struct Case {
    std::string name;
    std::vector<Action> actions;
    bool paused;
    int resumes;
  };
  using S = Step;
  const std::vector<Case> cases = {
      {"nothing congested", {{S::DaemonSends, "d1"}}, false, 0},
      {"a congested console holds back the next message",
       {{S::Congest, "u1"}, {S::DaemonSends, "d1"}}, true, 0},
      {"only at a message", {{S::Congest, "u1"}}, false, 0},
      {"another user's console does not", {{S::Congest, "ub"}, {S::DaemonSends, "d1"}}, false, 0},
      {"drained under the low mark: read again",
       {{S::Congest, "u1"}, {S::DaemonSends, "d1"}, {S::Uncongest, "u1"}, {S::Drain, "u1"}}, false, 1},
      {"below the high mark but not drained: still waiting",
       {{S::Congest, "u1"}, {S::DaemonSends, "d1"}, {S::Uncongest, "u1"}}, true, 0},
      {"one drained while the other is congested",
       {{S::Congest, "u1"}, {S::Congest, "u2"}, {S::DaemonSends, "d1"}, {S::Uncongest, "u1"}, {S::Drain, "u1"}},
       true, 0},
      {"both drained",
       {{S::Congest, "u1"}, {S::Congest, "u2"}, {S::DaemonSends, "d1"}, {S::Uncongest, "u1"}, {S::Drain, "u1"},
        {S::Uncongest, "u2"}, {S::Drain, "u2"}},
       false, 1},
      {"the congested console leaves",
       {{S::Congest, "u1"}, {S::DaemonSends, "d1"}, {S::Gone, "u1"}}, false, 1},
      {"a console leaves while another is congested",
       {{S::Congest, "u1"}, {S::DaemonSends, "d1"}, {S::Gone, "u2"}}, true, 0},
      {"paused again after a resume",
       {{S::Congest, "u1"}, {S::DaemonSends, "d1"}, {S::Uncongest, "u1"}, {S::Drain, "u1"}, {S::Congest, "u2"},
        {S::DaemonSends, "d1"}},
       true, 1},
      {"a daemon's own queue counts for nothing",
       {{S::Congest, "d1"}, {S::DaemonSends, "d1"}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubFixture f;
    FakeEndpoint& daemon = f.open("d1", daemon_grant("alice", "m1"));
    f.open("u1", ui_grant("alice", "tok_a"));
    f.open("u2", ui_grant("alice", "tok_a"));
    f.open("ub", ui_grant("bob", "tok_b"));
    for (const auto& a : c.actions) {
      switch (a.step) {
        case S::Congest: f.hub.congestion(f.record(a.id), true); break;
        case S::Uncongest: f.hub.congestion(f.record(a.id), false); break;
        case S::Drain: f.hub.drained(f.record(a.id)); break;
        case S::DaemonSends: f.hub.text(f.record(a.id), kToUis); break;
        case S::Gone: f.gone(a.id); break;
      }
    }
    EXPECT_EQ(daemon.paused, c.paused);
    EXPECT_EQ(daemon.resumes, c.resumes);
    EXPECT_EQ(f.record("d1").paused, c.paused);
  }
}

TEST(Hub, AConsoleLearnsOnlineMachinesAndIsAnsweredForOfflineOnes) {
  HubFixture f;
  FakeEndpoint& console = f.open("u1", ui_grant("alice", "tok_a"));
  ASSERT_EQ(console.received.size(), 2u);
  EXPECT_THAT(console.received[0], HasSubstr(R"("type":"broker.hello")"));
  // Never seen: offline since the later of the broker's start and the machine's creation.
  EXPECT_THAT(console.received[1], HasSubstr(R"("machineId":"m1","name":"one","online":false,"since":"2026-01-01T00:00:00Z")"));
  EXPECT_THAT(console.received[1], Not(HasSubstr("mb")));
  FakeEndpoint& daemon = f.open("d1", daemon_grant("alice", "m1"));
  ASSERT_EQ(console.received.size(), 3u);
  EXPECT_THAT(console.received[2], HasSubstr(R"("machineId":"m1","name":"one","online":true,"since":"t1")"));

  struct Case {
    std::string name, machine;
    std::string reply;  // empty: relayed to the daemon
  };
  const std::vector<Case> cases = {
      {"online", "m1", ""},
      {"offline", "m2", "machine_offline"},
      {"another user's", "mb", "machine_not_found"},
      {"unknown", "zz", "machine_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.clear();
    f.hub.text(f.record("u1"), envelope(R"({"kind":"daemon","machineId":")" + c.machine + R"("})",
                                        R"({"type":"machine.snapshot.requested","requestId":"r1"})"));
    if (c.reply.empty()) {
      EXPECT_EQ(daemon.received.size(), 1u);
      EXPECT_TRUE(console.received.empty());
    } else {
      EXPECT_TRUE(daemon.received.empty());
      ASSERT_EQ(console.received.size(), 1u);
      EXPECT_THAT(console.received[0], HasSubstr(R"("code":")" + c.reply + "\""));
    }
  }
  // The request subscribed the console to m1's broadcasts.
  EXPECT_EQ(f.record("u1").subscriptions, std::vector<std::string>{"m1"});
}

TEST(Hub, ConnectionsEndWithWhatGrantedThem) {
  HubFixture f;
  FakeEndpoint& d1 = f.open("d1", daemon_grant("alice", "m1"));
  FakeEndpoint& d2 = f.open("d2", daemon_grant("alice", "m2"));
  FakeEndpoint& ua = f.open("ua", ui_grant("alice", "tok_a"));
  FakeEndpoint& ub = f.open("ub", ui_grant("bob", "tok_b"));
  Grant by_login = ui_grant("alice", "tok_a");
  by_login.login_sha256 = "login-1";
  FakeEndpoint& tab = f.open("tab", by_login);

  auto machines = f.accounts.machines();
  machines[1].credential_sha256 = "rotated";  // m2's credential changed
  auto tokens = f.accounts.ui_tokens();
  tokens.pop_back();  // bob's token removed
  f.accounts = Accounts(std::move(machines), std::move(tokens));
  f.hub.revoke();
  struct Case {
    FakeEndpoint* endpoint;
    std::uint16_t code;
  };
  for (const auto& c : {Case{&d1, 0}, Case{&d2, kClosePolicy}, Case{&ua, 0}, Case{&ub, kClosePolicy}, Case{&tab, 0}})
    EXPECT_EQ(c.endpoint->close_code, c.code);
  EXPECT_EQ(d2.close_reason, "credential revoked");

  f.hub.end_login("login-1");
  EXPECT_EQ(tab.close_code, kClosePolicy);
  EXPECT_EQ(tab.close_reason, "logged out");
  EXPECT_EQ(ua.close_code, 0);
}

// A handshake that completes after the broker began to stop is closed like those before it,
// instead of waiting out the stop grace.
TEST(Hub, AConnectionOpenedWhileStoppingIsClosedAtOnce) {
  HubFixture f;
  f.hub.stop();
  for (const auto& [id, grant] : {std::pair{std::string("d1"), daemon_grant("alice", "m1")},
                                  std::pair{std::string("ua"), ui_grant("alice", "tok_a")}}) {
    FakeEndpoint& endpoint = f.open(id, grant);
    EXPECT_EQ(endpoint.close_code, kCloseGoingAway) << id;
    EXPECT_EQ(endpoint.close_reason, "broker stopping") << id;
  }
}

TEST(Connections, RecordsAndCountsFollowTheirConnections) {
  Connections connections;
  FakeEndpoint a, b;
  Connection& ua = connections.add("ua", ui_grant("alice", "t"), "r", &a);
  Connection& ub = connections.add("ub", ui_grant("alice", "t"), "r", &b);
  connections.route(ua);
  connections.route(ub);
  connections.set_congested(ua, true);
  connections.set_congested(ua, true);  // counted once
  connections.set_congested(ub, true);
  EXPECT_EQ(connections.user("alice")->congested_interfaces, 2u);
  connections.remove(ua);  // a congested console that goes is no longer counted
  EXPECT_EQ(connections.user("alice")->congested_interfaces, 1u);
  EXPECT_EQ(connections.find("ua"), nullptr);
  connections.remove(ub);
  EXPECT_EQ(connections.user("alice"), nullptr);
  EXPECT_TRUE(connections.empty());
}

}  // namespace
}  // namespace nolva::broker::detail
