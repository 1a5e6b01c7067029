// Who sends each kind: the broker relays to a daemon only what a daemon accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/protocol.hpp"
#include "protocol/samples.hpp"

namespace nolva::protocol {
namespace {

TEST(Direction, ADaemonAcceptsRequestsAndInputOnly) {
  struct Case {
    std::string_view type;
    bool accepted;
  };
  const Case cases[] = {
      {"machine.snapshot.requested", true},
      {"terminal.create.requested", true},
      {"terminal.input", true},
      {"terminal.resize.requested", true},
      {"terminal.snapshot.requested", true},
      {"terminal.close.requested", true},
      {"workspace.add.requested", true},
      {"workspace.files.requested", true},
      {"git.refresh.requested", true},
      {"file.read.requested", true},
      {"diff.read.requested", true},
      {"codex.exec.requested", true},
      {"assistant.thread.snapshot.requested", true},
      {"assistant.thread.create.requested", true},
      {"assistant.thread.message.requested", true},
      {"assistant.thread.approval.requested", true},
      {"assistant.thread.interrupt.requested", true},
      {"machine.snapshot.finished", false},
      {"terminal.output", false},
      {"terminal.exited", false},
      {"workspace.files.result", false},
      {"request.failed", false},
      {"broker.hello", false},
      {"broker.error", false},
      {"terminal.close", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(daemon_accepts(c.type), c.accepted);
  }
}

TEST(Direction, TheBodyAndItsTagAgree) {
  for (const MessageContent& content : testing::sample_contents()) {
    SCOPED_TRACE(content_type(content));
    EXPECT_EQ(daemon_accepts(content), daemon_accepts(content_type(content)));
    EXPECT_EQ(daemon_accepts(content), direction(content) == Direction::ToDaemon);
    EXPECT_NE(direction(content), Direction::BrokerOwn);
  }
}

TEST(BrokerEnvelope, RoundTripsAndKeepsItsKindsApartFromTheDaemons) {
  const BrokerContent contents[] = {
      BrokerHello{"c1", "u1"},
      BrokerMachines{{MachineListing{"m1", "n", true, "t"}, MachineListing{"m2", "", false, ""}}},
      BrokerErrorMessage{"invalid_target", "no", "e1"},
      BrokerErrorMessage{"invalid_envelope", "no", std::nullopt},
      RequestFailed{"r", "machine_offline", "off"},
  };
  for (const auto& content : contents) {
    BrokerEnvelope sent{1, "brk_1", route::Connection{"c1"}, content};
    std::string text = encode_envelope(sent);
    SCOPED_TRACE(text);
    auto back = decode_broker_envelope(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, sent);
    EXPECT_EQ(content_type_from_json(text), content_type(content));
    // A daemon's decoder knows no broker kind, and so drops them unread.
    EXPECT_EQ(decode_envelope(text).has_value(), std::holds_alternative<RequestFailed>(content));
  }
}

TEST(BrokerEnvelope, AMachineListKeptByTheCallerIsWrittenAsTheRecordWouldBe) {
  const std::vector<std::vector<MachineListing>> lists = {
      {},
      {MachineListing{"m1", "desk \"1\"", true, "t"}},
      {MachineListing{"m1", "n", true, "t"}, MachineListing{"m2", "caf\xff", false, ""}},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    const RouteTarget to = route::Connection{"c\"1"};
    EXPECT_EQ(encode_broker_machines("brk_1", to, list),
              encode_envelope(BrokerEnvelope{1, "brk_1", to, BrokerMachines{list}}));
  }
}

}  // namespace
}  // namespace nolva::protocol
