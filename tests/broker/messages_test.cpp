// The broker's own envelopes, written by the protocol's codec, and what it relays to daemons.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/detail/messages.hpp"
#include "protocol/protocol.hpp"

namespace nolva::broker::detail {
namespace {

// Interfaces read these texts byte for byte as the broker has always written them: every key
// in its place, null for a refused text without an id.
TEST(BrokerMessages, AreWrittenExactlyAsInterfacesReadThem) {
  struct Case {
    std::string name, got, want;
  };
  const std::string head = R"({"v":1,"id":"brk_1","to":{"kind":"connection","connectionId":"conn_1"},"content":)";
  const std::vector<MachineEntry> machines = {
      {"mach_a", "Desk \"1\"", true, "2026-12-18T02:00:00Z"},
      {"mach_b", "caf\xc3\xa9\n\x01\xff", false, ""},
  };
  const std::vector<Case> cases = {
      {"hello", broker_hello("brk_1", "conn_1", "alice"),
       head + R"({"type":"broker.hello","connectionId":"conn_1","userId":"alice"}})"},
      {"no machines", broker_machines("brk_1", "conn_1", {}),
       head + R"({"type":"broker.machines","machines":[]}})"},
      {"machines, escaped and repaired", broker_machines("brk_1", "conn_1", machines),
       head + R"({"type":"broker.machines","machines":[{"machineId":"mach_a","name":"Desk \"1\"","online":true,"since":"2026-12-18T02:00:00Z"},{"machineId":"mach_b","name":"caf)" "\xc3\xa9" R"(\n\u0001)" "\xef\xbf\xbd" R"(","online":false,"since":""}]}})"},
      {"error about an envelope", broker_error("brk_1", "conn_1", Refusal::InvalidTarget, "allUserUis", "e9"),
       head + R"({"type":"broker.error","code":"invalid_target","message":"an interface may send only to a daemon (kind \"daemon\" with a machineId of its own user) or to allUserDaemons, not to allUserUis","envelopeId":"e9"}})"},
      {"error about a text without an id", broker_error("brk_1", "conn_1", Refusal::InvalidEnvelope, "missing field `to`", ""),
       head + R"({"type":"broker.error","code":"invalid_envelope","message":"invalid envelope: missing field `to`","envelopeId":null}})"},
      {"refused request", request_failed("brk_1", "conn_1", "r1", Refusal::MachineOffline, "mach_a"),
       head + R"({"type":"request.failed","requestId":"r1","code":"machine_offline","message":"machine mach_a is offline"}})"},
      {"connection id escaped", broker_hello("brk_\"2", "conn\\2", "u"),
       R"({"v":1,"id":"brk_\"2","to":{"kind":"connection","connectionId":"conn\\2"},"content":{"type":"broker.hello","connectionId":"conn\\2","userId":"u"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    // And they read back as the broker's own envelopes.
    auto back = protocol::decode_broker_envelope(c.got);
    EXPECT_TRUE(back) << (back ? "" : back.error().message);
  }
}

// The broker relays a kind to a daemon exactly when the protocol says a daemon accepts it,
// the two file-finder and terminal-end kinds included.
TEST(BrokerMessages, RelaysToDaemonsWhatTheyAccept) {
  auto online = [](std::string_view) { return MachineState::Online; };
  auto envelope = [](const std::string& content) {
    return R"({"v":1,"id":"e1","to":{"kind":"daemon","machineId":"m"},"content":)" + content + "}";
  };
  struct Case {
    std::string name, content;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"file list request", R"({"type":"workspace.files.requested","requestId":"r","workspaceId":"w"})", true},
      {"terminal close", R"({"type":"terminal.close.requested","terminalId":"term_m_1"})", true},
      {"terminal close with a request id", R"({"type":"terminal.close.requested","requestId":"r","terminalId":"term_m_1"})", true},
      {"file list result", R"({"type":"workspace.files.result","requestId":"r","workspaceId":"w","paths":[],"truncated":false})", false},
      {"request failure", R"({"type":"request.failed","requestId":"r","code":"c","message":"m"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = judge_interface_text(envelope(c.content), online, true, "brk_1", "conn_1");
    if (c.relayed) {
      EXPECT_EQ(verdict.action, InterfaceVerdict::Action::ToMachine) << verdict.reply;
      EXPECT_EQ(verdict.relay, envelope(c.content));
    } else {
      EXPECT_EQ(verdict.action, InterfaceVerdict::Action::Refuse);
      EXPECT_EQ(verdict.refusal, Refusal::NotForDaemon);
    }
  }
}

}  // namespace
}  // namespace nolva::broker::detail
