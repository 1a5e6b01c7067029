// Encoding then decoding gives back the same value, for every body and every route target.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/protocol.hpp"
#include "protocol/samples.hpp"

namespace nolva::protocol {
namespace {

TEST(RoundTrip, EveryBodyUnderEveryRouteTarget) {
  const RouteTarget targets[] = {route::Daemon{"m1"}, route::AllUserUis{}, route::AllUserDaemons{},
                                 route::Connection{"conn \"1\""}, route::MachineSubscribers{"m2"}};
  std::set<std::size_t> kinds;
  for (const MessageContent& content : testing::sample_contents()) {
    kinds.insert(content.index());
    for (const RouteTarget& to : targets) {
      Envelope sent{7, "msg_\u00e9\n", to, content};
      std::string text = encode_envelope(sent);
      SCOPED_TRACE(text.substr(0, 200));
      auto received = decode_envelope(text);
      ASSERT_TRUE(received) << received.error().message;
      EXPECT_EQ(*received, sent);
      EXPECT_EQ(content_type_from_json(text), content_type(content));
      EXPECT_EQ(encode_envelope(*received), text);
    }
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<MessageContent>) << "a body kind has no sample";
}

TEST(RoundTrip, StandaloneRecords) {
  for (const AssistantThread& thread : {testing::full_thread(), testing::bare_thread()}) {
    std::string text;
    encode_record(thread, text);
    SCOPED_TRACE(text);
    auto back = decode_assistant_thread(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, thread);
  }
  for (const GitStatus& status : {GitStatus{"main", "abc", true}, GitStatus{}}) {
    std::string text;
    encode_record(status, text);
    auto back = decode_git_status(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, status);
  }
}

TEST(RoundTrip, ContentTypeIsTheDottedTag) {
  struct Case {
    MessageContent content;
    std::string_view tag;
  };
  const Case cases[] = {
      {MachineSnapshotRequested{}, "machine.snapshot.requested"},
      {TerminalOutput{}, "terminal.output"},
      {WorkspaceStateUpdated{}, "workspace.state.updated"},
      {AssistantThreadInterruptRequested{}, "assistant.thread.interrupt.requested"},
      {RequestFailed{}, "request.failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type(c.content), c.tag);
  }
}

TEST(RoundTrip, EnumerationSpellings) {
  EXPECT_EQ(to_string(FileStatus::Untracked), "untracked");
  EXPECT_EQ(to_string(AssistantProvider::Opencode), "opencode");
  EXPECT_EQ(to_string(AssistantThreadItemKind::FileChange), "file-change");
  EXPECT_EQ(to_string(AssistantThreadStatus::WaitingForApproval), "waiting-for-approval");
  EXPECT_EQ(to_string(AssistantThreadMessagePhase::FinalAnswer), "final-answer");
  EXPECT_EQ(to_string(AssistantThreadApprovalDecision::Approve), "approve");
}

}  // namespace
}  // namespace nolva::protocol
