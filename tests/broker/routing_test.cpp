// The broker's routing core: who receives a daemon's envelope, what becomes of an
// interface's envelope, and the state file's round trip.
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "broker/detail/accounts.hpp"
#include "broker/detail/messages.hpp"
#include "broker/detail/router.hpp"
#include "broker/fake_endpoint.hpp"
#include "broker/detail/secrets.hpp"
#include "platform/strict_json.hpp"

namespace nolva::broker::detail {
namespace {

namespace json = boost::json;
namespace route = protocol::route;

std::string envelope_text(const std::string& to, const std::string& content) {
  return R"({"v":1,"id":"e1","to":)" + to + R"(,"content":)" + content + "}";
}

Grant daemon_grant(std::string user, std::string machine) {
  return Grant{EndpointKind::Daemon, std::move(user), std::move(machine), {}, {}, {}};
}
Grant ui_grant(std::string user) { return Grant{EndpointKind::Interface, std::move(user), {}, {}, {}, {}}; }

TEST(MemoryRouter, DeliversToTheConnectionsTheTargetNamesWithinOneUser) {
  Connections connections;
  MemoryRouter router(connections);
  FakeEndpoint daemon_a, daemon_b, ui_1, ui_2, other_user_ui, other_user_daemon, replaced;
  auto add = [&](std::string id, Grant grant, FakeEndpoint& endpoint) -> Connection& {
    Connection& c = connections.add(std::move(id), std::move(grant), "remote", &endpoint);
    router.attach(c);
    return c;
  };
  Connection& old_a = add("d-old", daemon_grant("alice", "m-a"), replaced);
  router.detach(old_a);  // replaced by d-a below: it receives nothing more
  Connection& sender = add("d-a", daemon_grant("alice", "m-a"), daemon_a);
  add("d-b", daemon_grant("alice", "m-b"), daemon_b);
  Connection& u1 = add("u-1", ui_grant("alice"), ui_1);
  Connection& u2 = add("u-2", ui_grant("alice"), ui_2);
  add("u-x", ui_grant("bob"), other_user_ui);
  add("d-x", daemon_grant("bob", "m-x"), other_user_daemon);
  router.subscribe(u2, "m-a");
  router.subscribe(u2, "m-a");  // once is enough

  struct Case {
    std::string name;
    protocol::RouteTarget to;
    std::vector<FakeEndpoint*> want;
  };
  std::vector<FakeEndpoint*> all = {&daemon_a, &daemon_b, &ui_1, &ui_2, &other_user_ui, &other_user_daemon, &replaced};
  std::vector<Case> cases = {
      {"all uis", route::AllUserUis{}, {&ui_1, &ui_2}},
      {"all daemons", route::AllUserDaemons{}, {&daemon_a, &daemon_b}},
      {"one daemon", route::Daemon{"m-a"}, {&daemon_a}},
      {"unknown daemon", route::Daemon{"m-z"}, {}},
      {"another user's daemon", route::Daemon{"m-x"}, {}},
      {"one connection", route::Connection{"u-1"}, {&ui_1}},
      {"another user's connection", route::Connection{"u-x"}, {}},
      {"a replaced connection", route::Connection{"d-old"}, {}},
      {"unknown connection", route::Connection{"u-9"}, {}},
      {"subscribers", route::MachineSubscribers{"m-a"}, {&ui_2}},
      {"no subscribers", route::MachineSubscribers{"m-b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* r : all) r->received.clear();
    std::size_t n = router.publish(sender, c.to, std::make_shared<const std::string>(c.name));
    EXPECT_EQ(n, c.want.size());
    for (auto* r : all) {
      bool wanted = std::find(c.want.begin(), c.want.end(), r) != c.want.end();
      EXPECT_EQ(r->received.size(), wanted ? 1u : 0u);
    }
  }
  connections.remove(u1);
  connections.remove(u2);
  const UserConnections* alice = connections.user("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(alice->interfaces.empty());
  ASSERT_EQ(alice->daemons.size(), 2u);
  EXPECT_EQ(alice->daemons[0]->id, "d-a");  // attach order
  EXPECT_EQ(alice->daemons[1]->id, "d-b");
  EXPECT_EQ(router.publish(sender, route::AllUserUis{}, std::make_shared<const std::string>("x")), 0u);
}

TEST(InterfaceEnvelope, IsRelayedOrAnsweredByTheBroker) {
  auto state = [](std::string_view machine) {
    if (machine == "on") return MachineState::Online;
    if (machine == "off") return MachineState::Offline;
    return MachineState::NotFound;
  };
  auto envelope = [](std::string to, std::string content) {
    return R"({"v":1,"id":"e1","to":)" + to + R"(,"content":)" + content + "}";
  };
  const std::string snapshot = R"({"type":"machine.snapshot.requested","requestId":"r1"})";
  const std::string input = R"({"type":"terminal.input","terminalId":"t","seq":0,"data":"x"})";
  using A = InterfaceVerdict::Action;
  struct Case {
    std::string name, text;
    A action;
    std::string reply_type, code;
  };
  std::vector<Case> cases = {
      {"to an online machine", envelope(R"({"kind":"daemon","machineId":"on"})", snapshot), A::ToMachine, "", ""},
      {"to every daemon", envelope(R"({"kind":"allUserDaemons"})", input), A::ToAllDaemons, "", ""},
      {"request, offline", envelope(R"({"kind":"daemon","machineId":"off"})", snapshot), A::Refuse, "request.failed", "machine_offline"},
      {"request, not the user's", envelope(R"({"kind":"daemon","machineId":"x"})", snapshot), A::Refuse, "request.failed", "machine_not_found"},
      {"input, offline", envelope(R"({"kind":"daemon","machineId":"off"})", input), A::Refuse, "broker.error", "machine_offline"},
      {"to interfaces", envelope(R"({"kind":"allUserUis"})", snapshot), A::Refuse, "broker.error", "invalid_target"},
      {"to a connection", envelope(R"({"kind":"connection","connectionId":"c"})", snapshot), A::Refuse, "broker.error", "invalid_target"},
      {"a daemon's message", envelope(R"({"kind":"daemon","machineId":"on"})", R"({"type":"terminal.exited","terminalId":"t","exitCode":0})"), A::Refuse, "broker.error", "not_for_daemon"},
      {"bad json", "{", A::Refuse, "broker.error", "invalid_envelope"},
      {"not an envelope", "[1]", A::Refuse, "broker.error", "invalid_envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = judge_interface_text(c.text, state, true, "brk_1", "conn_1");
    EXPECT_EQ(verdict.action, c.action);
    if (c.action == A::ToMachine) {
      EXPECT_EQ(verdict.machine_id, "on");
    }
    if (c.action != A::Refuse) continue;
    auto reply = json::parse(verdict.reply);
    EXPECT_EQ(reply.at("v").as_int64(), 1);
    EXPECT_EQ(reply.at("id").as_string(), "brk_1");
    EXPECT_EQ(json::serialize(reply.at("to")), R"({"kind":"connection","connectionId":"conn_1"})");
    EXPECT_EQ(reply.at("content").at("type").as_string(), c.reply_type);
    EXPECT_EQ(reply.at("content").at("code").as_string(), c.code);
    // The body's keys start with `type`.
    EXPECT_EQ(verdict.reply.find(R"("content":{"type":)") != std::string::npos, true);
  }
  auto none_online = judge_interface_text(envelope(R"({"kind":"allUserDaemons"})", snapshot), state, false, "b", "c");
  EXPECT_EQ(none_online.refusal, Refusal::MachineOffline);
}

TEST(InterfaceEnvelope, ReachesTheDaemonWithoutMembersTheProtocolDoesNotKnow) {
  auto online = [](std::string_view) { return MachineState::Online; };
  struct Case {
    std::string name, text, relay;
  };
  const std::string input = R"({"type":"terminal.input","terminalId":"t","seq":0,"data":"a\u0062"})";
  const std::string relayed_input = R"({"type":"terminal.input","terminalId":"t","seq":0,"data":"ab"})";
  std::vector<Case> cases = {
      {"as a daemon would read it", envelope_text(R"({"kind":"daemon","machineId":"m"})", relayed_input),
       envelope_text(R"({"kind":"daemon","machineId":"m"})", relayed_input)},
      {"unknown members at every level, keys in another order",
       R"({"x":1,"content":{"seq":0,"type":"terminal.input","data":"a\u0062","terminalId":"t","y":[1]},"to":{"kind":"daemon","z":{},"machineId":"m"},"id":"e1","v":1})",
       envelope_text(R"({"kind":"daemon","machineId":"m"})", relayed_input)},
      {"to every daemon", envelope_text(R"({"kind":"allUserDaemons","machineId":"m"})", input),
       envelope_text(R"({"kind":"allUserDaemons"})", relayed_input)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = judge_interface_text(c.text, online, true, "brk_1", "conn_1");
    ASSERT_NE(verdict.action, InterfaceVerdict::Action::Refuse) << verdict.reply;
    EXPECT_EQ(verdict.relay, c.relay);
  }
}

TEST(DaemonEnvelope, NamingAnotherMachineIsFound) {
  const std::string own = "mach_a";
  struct Case {
    std::string name, content;
    std::optional<std::string> foreign;
  };
  auto output = [](const std::string& terminal) {
    return R"({"type":"terminal.output","terminalId":")" + terminal +
           R"(","seq":0,"encoding":"base64","byteLength":1,"data":"eA=="})";
  };
  std::vector<Case> cases = {
      {"own snapshot end", R"({"type":"machine.snapshot.finished","requestId":"r","machineId":"mach_a"})", std::nullopt},
      {"another's snapshot end", R"({"type":"machine.snapshot.finished","requestId":"r","machineId":"mach_b"})", "mach_b"},
      {"another's workspace state",
       R"({"type":"workspace.state.updated","workspaceId":"w","machineId":"mach_b","rootPath":"/r","displayName":"r","gitStatus":null,"changedFiles":[],"assistantThreads":[]})",
       "mach_b"},
      {"a workspace added on another", R"({"type":"workspace.add.result","requestId":"r","workspaceId":"w","machineId":"mach_b","rootPath":"/r","displayName":"r","added":true})", "mach_b"},
      {"machine ids differ in case", R"({"type":"machine.snapshot.finished","requestId":"r","machineId":"MACH_A"})", "MACH_A"},
      {"own terminal", output("term_mach_a_12"), std::nullopt},
      {"another's terminal", output("term_mach_b_1"), "mach_b"},
      {"own id with a number after it", output("term_mach_a_1_2"), "mach_a_1"},
      {"an id without a number", output("term_mach_b"), std::nullopt},
      {"an id without a machine", output("term__1"), std::nullopt},
      {"an id of another form", output("mach_b_1"), std::nullopt},
      {"another's terminal created", R"({"type":"terminal.created","terminalId":"term_mach_b_1","workspaceId":"w","cols":80,"rows":24,"nextInputSeq":0})", "mach_b"},
      {"another's terminal resized", R"({"type":"terminal.resized","terminalId":"term_mach_b_1","cols":80,"rows":24})", "mach_b"},
      {"another's terminal exited", R"({"type":"terminal.exited","terminalId":"term_mach_b_1"})", "mach_b"},
      {"another's terminal snapshot",
       R"({"type":"terminal.snapshot.result","requestId":"r","terminalId":"term_mach_b_1","startSeq":0,"endSeq":0,"encoding":"base64","byteLength":0,"data":"","resynchronized":false,"nextInputSeq":0})",
       "mach_b"},
      {"a request's own id is the interface's", R"({"type":"request.failed","requestId":"term_mach_b_1","code":"c","message":"m"})", std::nullopt},
      {"a workspace id is not read", R"({"type":"codex.exec.result","requestId":"r","workspaceId":"term_mach_b_1","stdout":"","stderr":"","timedOut":false,"truncated":false,"durationMs":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = protocol::decode_envelope(envelope_text(R"({"kind":"allUserUis"})", c.content));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(foreign_machine(decoded->content, own), c.foreign);
  }
}

TEST(DaemonEnvelope, ReachesInterfacesWithItsSenderAsTheLastMember) {
  const std::string from = R"("from":{"kind":"daemon","machineId":"mach_a"})";
  const std::string body = R"({"type":"terminal.exited","terminalId":"term_mach_a_1"})";
  const std::string plain = envelope_text(R"({"kind":"allUserUis"})", body);
  struct Case {
    std::string name, text;
    bool spliced;  // the text as sent, with the sender added; else encoded again
  };
  std::vector<Case> cases = {
      {"as a daemon writes it", plain, true},
      {"white space around", " \n" + plain + " \r\n\t", true},
      {"from inside the body and in strings",
       R"({"v":1,"id":"\"from\":\\","to":{"kind":"allUserUis","from":1},"content":{"type":"file.read.result","requestId":"from","workspaceId":"w","path":"p","encoding":"utf8","content":"\",\"from\":{","truncated":false},"x":["from",{"from":2}]})",
       true},
      {"a sender of its own", R"({"from":{"kind":"daemon","machineId":"mach_b"},"v":1,"id":"e1","to":{"kind":"allUserUis"},"content":)" + body + "}", false},
      {"a sender of its own, last", plain.substr(0, plain.size() - 1) + R"(,"from":"mach_b"})", false},
      {"a sender under an escaped name", R"({"fr\u006fm":"mach_b","v":1,"id":"e1","to":{"kind":"allUserUis"},"content":)" + body + "}", false},
      {"after an id ending in a backslash", R"({"v":1,"id":"a\\","from":0,"to":{"kind":"allUserUis"},"content":)" + body + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = protocol::decode_envelope(c.text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    std::string stamped = stamp_sender(c.text, *decoded, "mach_a");
    // One `from` (a repeated key would not parse), the last member, naming the sender.
    auto parsed = platform::parse_strict(stamped);
    ASSERT_TRUE(parsed) << parsed.error().message << "\n" << stamped;
    const auto& object = parsed->as_object();
    ASSERT_FALSE(object.empty());
    EXPECT_EQ((object.end() - 1)->key(), "from");
    EXPECT_EQ(json::serialize((object.end() - 1)->value()), R"({"kind":"daemon","machineId":"mach_a"})");
    auto again = protocol::decode_envelope(stamped);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *decoded);
    if (c.spliced) {
      auto end = c.text.rfind('}');
      EXPECT_EQ(stamped, c.text.substr(0, end) + "," + from + c.text.substr(end));
    } else {
      std::string encoded = protocol::encode_envelope(*decoded);
      EXPECT_EQ(stamped, encoded.substr(0, encoded.size() - 1) + "," + from + "}");
    }
  }
}

TEST(Accounts, RoundTripAndTokenLookupByDigest) {
  Accounts accounts;
  accounts.add_machine({"mach_1", "alice", "laptop \"one\"", sha256_hex("cred"), "2026-01-01T00:00:00Z"});
  accounts.add_ui_token({"ui_1", "alice", sha256_hex("token-a"), "2026-01-01T00:00:00Z"});
  accounts.add_ui_token({"ui_2", "bob", sha256_hex("token-b"), "2026-01-01T00:00:00Z"});
  std::string text = encode_accounts(accounts);
  EXPECT_EQ(text.find("token-a"), std::string::npos);
  auto back = decode_accounts(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, accounts);
  ASSERT_NE(back->token_for_secret("token-b"), nullptr);
  EXPECT_EQ(back->token_for_secret("token-b")->token_id, "ui_2");
  EXPECT_EQ(back->token_for_secret("token-c"), nullptr);
  EXPECT_EQ(back->users(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(secret_matches("cred", back->machines()[0].credential_sha256));
  EXPECT_FALSE(secret_matches("cred2", back->machines()[0].credential_sha256));
  EXPECT_FALSE(decode_accounts(R"({"machines":[{"machineId":"m"}]})"));
  EXPECT_FALSE(decode_accounts(R"({"machines":[],"machines":[]})"));
}

}  // namespace
}  // namespace nolva::broker::detail
