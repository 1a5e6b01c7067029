#include <gtest/gtest.h>

#include <string>

#include "terminal/terminal.hpp"

namespace nolva::terminal {
namespace {

using protocol::Envelope;
using protocol::TerminalEncoding;

Envelope to_all_uis(std::string id, protocol::MessageContent content) {
  return Envelope{1, std::move(id), protocol::route::AllUserUis{}, std::move(content)};
}

TEST(TerminalEvent, MapsEachVariantToItsEnvelope) {
  struct Case {
    std::string_view name;
    TerminalEvent event;
    Envelope want;
  };
  const std::string raw("\x00\xff\x1b[0m", 6);
  const Case cases[] = {
      {"created",
       {TerminalEvent::Created{"req_1", "term_m_1", "workspace_ab", 120, 40}},
       to_all_uis("msg_term_m_1_created",
                  protocol::TerminalCreated{"req_1", "term_m_1", "workspace_ab", 120, 40, 0})},
      {"output keeps raw bytes and counts them",
       {TerminalEvent::Output{"term_m_1", raw, 8192}},
       to_all_uis("msg_term_m_1_8192",
                  protocol::TerminalOutput{"term_m_1", 8192, TerminalEncoding::Base64, 6, raw})},
      {"resized",
       {TerminalEvent::Resized{"term_m_1", 100, 30}},
       to_all_uis("msg_term_m_1_resized", protocol::TerminalResized{"term_m_1", 100, 30})},
      {"exited with a code",
       {TerminalEvent::Exited{"term_m_1", 3}},
       to_all_uis("msg_term_m_1_exited", protocol::TerminalExited{"term_m_1", 3})},
      {"exited without a code",
       {TerminalEvent::Exited{"term_m_1", std::nullopt}},
       to_all_uis("msg_term_m_1_exited", protocol::TerminalExited{"term_m_1", std::nullopt})},
      {"snapshot",
       {TerminalEvent::Snapshot{"req_9", "term_m_2", "abc", 7, 10, 4, true}},
       to_all_uis("msg_req_9_terminal_snapshot",
                  protocol::TerminalSnapshotResult{"req_9", "term_m_2", 7, 10,
                                                   TerminalEncoding::Base64, 3, "abc", true, 4})},
      {"failed",
       {TerminalEvent::Failed{"req_3", "terminal_not_found", "terminal term_x is not running"}},
       to_all_uis("msg_req_3_failed", protocol::RequestFailed{"req_3", "terminal_not_found",
                                                              "terminal term_x is not running"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalEvent event = c.event;
    EXPECT_EQ(std::move(event).into_envelope(), c.want);
  }
}

TEST(TerminalEvent, GoesOnTheWireAsBase64WithItsRawLength) {
  struct Case {
    std::string_view name;
    TerminalEvent event;
    std::string_view want;
  };
  const Case cases[] = {
      {"output",
       {TerminalEvent::Output{"term_m_1", std::string("hi\x00\xff", 4), 3}},
       R"({"v":1,"id":"msg_term_m_1_3","to":{"kind":"allUserUis"},"content":{"type":"terminal.output",)"
       R"("terminalId":"term_m_1","seq":3,"encoding":"base64","byteLength":4,"data":"aGkA/w=="}})"},
      {"exit without a code leaves exitCode out",
       {TerminalEvent::Exited{"term_m_1", std::nullopt}},
       R"({"v":1,"id":"msg_term_m_1_exited","to":{"kind":"allUserUis"},)"
       R"("content":{"type":"terminal.exited","terminalId":"term_m_1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalEvent event = c.event;
    EXPECT_EQ(protocol::encode_envelope(std::move(event).into_envelope()), c.want);
  }
}

}  // namespace
}  // namespace nolva::terminal
