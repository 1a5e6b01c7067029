// Byte-exact wire forms: key order, presence rules, escaping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/protocol.hpp"
#include "protocol/samples.hpp"

namespace nolva::protocol {
namespace {

using ::testing::StartsWith;

TEST(Encode, WritesPresenceRulesExactly) {
  struct Case {
    std::string_view name;
    MessageContent content;
    std::string_view want;
  };
  const Case cases[] = {
      {"terminal.created for a request",
       TerminalCreated{"req_1", "term_m1_1", "workspace_1", 80, 24, 0},
       R"({"type":"terminal.created","requestId":"req_1","terminalId":"term_m1_1","workspaceId":"workspace_1","cols":80,"rows":24,"nextInputSeq":0})"},
      {"terminal.created in a snapshot inventory",
       TerminalCreated{std::nullopt, "term_m1_1", "workspace_1", 80, 24, 7},
       R"({"type":"terminal.created","terminalId":"term_m1_1","workspaceId":"workspace_1","cols":80,"rows":24,"nextInputSeq":7})"},
      {"terminal.exited without a status", TerminalExited{"term_m1_1", std::nullopt},
       R"({"type":"terminal.exited","terminalId":"term_m1_1"})"},
      {"terminal.exited with a negative status", TerminalExited{"term_m1_1", -15},
       R"({"type":"terminal.exited","terminalId":"term_m1_1","exitCode":-15})"},
      {"terminal.output in base64",
       TerminalOutput{"term_m1_1", 18446744073709551615u, TerminalEncoding::Base64, 4, "foo\xff"},
       R"({"type":"terminal.output","terminalId":"term_m1_1","seq":18446744073709551615,"encoding":"base64","byteLength":4,"data":"Zm9v/w=="})"},
      {"workspace without git state",
       WorkspaceStateUpdated{"workspace_1", "m1", "/r", "r", std::nullopt, {}, {}},
       R"({"type":"workspace.state.updated","workspaceId":"workspace_1","machineId":"m1","rootPath":"/r","displayName":"r","gitStatus":null,"changedFiles":[],"assistantThreads":[]})"},
      {"git status without branch or head",
       WorkspaceStateUpdated{"workspace_1", "m1", "/r", "r",
                             GitStatus{std::nullopt, std::nullopt, true},
                             {ChangedFile{"n", std::nullopt, FileStatus::Untracked, false, true, true},
                              ChangedFile{"b", "a", FileStatus::Renamed, true, false, false}},
                             {}},
       R"({"type":"workspace.state.updated","workspaceId":"workspace_1","machineId":"m1","rootPath":"/r","displayName":"r","gitStatus":{"branch":null,"headSha":null,"dirty":true},"changedFiles":[{"path":"n","status":"untracked","staged":false,"unstaged":true,"untracked":true},{"path":"b","oldPath":"a","status":"renamed","staged":true,"unstaged":false,"untracked":false}],"assistantThreads":[]})"},
      {"codex.exec.result keys",
       CodexExecResult{"req_1", "workspace_1", std::nullopt, "o", "e", true, false, 5},
       R"({"type":"codex.exec.result","requestId":"req_1","workspaceId":"workspace_1","stdout":"o","stderr":"e","timedOut":true,"truncated":false,"durationMs":5})"},
      {"file.read.result", FileReadResult{"r", "w", "p", TextEncoding::Utf8, "a/b", true},
       R"({"type":"file.read.result","requestId":"r","workspaceId":"w","path":"p","encoding":"utf8","content":"a/b","truncated":true})"},
      {"approval answer",
       AssistantThreadApprovalRequested{"r", "w", AssistantProvider::Claude, "t", "a",
                                        AssistantThreadApprovalDecision::Approve},
       R"({"type":"assistant.thread.approval.requested","requestId":"r","workspaceId":"w","provider":"claude","threadId":"t","approvalId":"a","decision":"approve"})"},
      {"file list", WorkspaceFilesResult{"r", "w", {"a b", "c\nd"}, true},
       R"({"type":"workspace.files.result","requestId":"r","workspaceId":"w","paths":["a b","c\nd"],"truncated":true})"},
      {"empty file list", WorkspaceFilesResult{"r", "w", {}, false},
       R"({"type":"workspace.files.result","requestId":"r","workspaceId":"w","paths":[],"truncated":false})"},
      {"close without a request id", TerminalCloseRequested{std::nullopt, "t"},
       R"({"type":"terminal.close.requested","terminalId":"t"})"},
      {"close with a request id", TerminalCloseRequested{"r", "t"},
       R"({"type":"terminal.close.requested","requestId":"r","terminalId":"t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = encode_envelope(outbound_envelope("m", c.content));
    constexpr std::string_view kContent = ",\"content\":";
    auto at = text.find(kContent);
    ASSERT_NE(at, std::string::npos) << text;
    // The body is the envelope's last member.
    EXPECT_EQ(text.substr(at + kContent.size(), text.size() - at - kContent.size() - 1), c.want);
  }
}

TEST(Encode, WritesThreadRecordsWithOnlyTheFieldsPresent) {
  AssistantThread bare;
  bare.id = "thr_1";
  bare.workspace_id = "workspace_1";
  bare.title = "T";
  bare.status = AssistantThreadStatus::WaitingForApproval;
  bare.updated_at = "1714557600";
  bare.items = {{"i1", AssistantThreadItemKind::FileChange, "x", std::nullopt, std::nullopt}};

  AssistantThread empty_usage = bare;
  empty_usage.context_usage = AssistantThreadContextUsage{};
  AssistantThread percent_only = bare;
  percent_only.context_usage = AssistantThreadContextUsage{std::nullopt, std::nullopt, 5};

  AssistantThread full = bare;
  full.model = "m";
  full.active_turn_id = "turn_1";
  full.context_usage = AssistantThreadContextUsage{1, 2, 3};
  full.changed_file_count = 4;
  full.pending_approval = AssistantThreadApproval{"a1", "s", "d", {AssistantThreadApprovalDecision::Cancel}};
  full.items = {{"i1", AssistantThreadItemKind::Assistant, "x", AssistantThreadMessagePhase::FinalAnswer,
                 "2024"}};

  struct Case {
    std::string_view name;
    AssistantThread thread;
    std::string_view want;
  };
  const Case cases[] = {
      {"item with only id, kind and text", bare,
       R"({"id":"thr_1","provider":"codex","workspaceId":"workspace_1","title":"T","status":"waiting-for-approval","updatedAt":"1714557600","items":[{"id":"i1","kind":"file-change","text":"x"}]})"},
      {"empty context usage", empty_usage,
       R"({"id":"thr_1","provider":"codex","workspaceId":"workspace_1","title":"T","status":"waiting-for-approval","updatedAt":"1714557600","contextUsage":{},"items":[{"id":"i1","kind":"file-change","text":"x"}]})"},
      {"context usage with only percent", percent_only,
       R"({"id":"thr_1","provider":"codex","workspaceId":"workspace_1","title":"T","status":"waiting-for-approval","updatedAt":"1714557600","contextUsage":{"percent":5},"items":[{"id":"i1","kind":"file-change","text":"x"}]})"},
      {"every field", full,
       R"({"id":"thr_1","provider":"codex","workspaceId":"workspace_1","title":"T","status":"waiting-for-approval","model":"m","updatedAt":"1714557600","activeTurnId":"turn_1","contextUsage":{"usedTokens":1,"maxTokens":2,"percent":3},"changedFileCount":4,"pendingApproval":{"id":"a1","summary":"s","details":"d","decisions":["cancel"]},"items":[{"id":"i1","kind":"assistant","text":"x","messagePhase":"final-answer","createdAt":"2024"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    encode_record(c.thread, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Encode, WritesSmallRecordsOnTheirOwn) {
  std::string out;
  encode_record(GitStatus{std::nullopt, std::nullopt, false}, out);
  EXPECT_EQ(out, R"({"branch":null,"headSha":null,"dirty":false})");
  out.clear();
  encode_record(GitStatus{"main", "abc", true}, out);
  EXPECT_EQ(out, R"({"branch":"main","headSha":"abc","dirty":true})");
  out.clear();
  encode_record(ChangedFile{"p", std::nullopt, FileStatus::Modified, true, true, false}, out);
  EXPECT_EQ(out, R"({"path":"p","status":"modified","staged":true,"unstaged":true,"untracked":false})");
}

TEST(Encode, DaemonEnvelopesGoToAllUserUis) {
  for (const MessageContent& content : testing::sample_contents()) {
    Envelope e = outbound_envelope("msg_req_1_failed", content);
    std::string text = encode_envelope(e);
    SCOPED_TRACE(text.substr(0, 120));
    EXPECT_THAT(text, StartsWith(R"({"v":1,"id":"msg_req_1_failed","to":{"kind":"allUserUis"},"content":{"type":")"));
    EXPECT_EQ(text.back(), '}');
  }
  EXPECT_EQ(encode_envelope(outbound_envelope("msg_r1_failed", RequestFailed{"r1", "unknown_workspace", "no"})),
            R"({"v":1,"id":"msg_r1_failed","to":{"kind":"allUserUis"},"content":{"type":"request.failed","requestId":"r1","code":"unknown_workspace","message":"no"}})");
}

TEST(Encode, ReservesTerminalOutputOnceAtItsFinalSize) {
  std::string bytes(16384, '\xa5');
  Envelope e = outbound_envelope("msg_term_m1_1_output", TerminalOutput{"term_m1_1", 99, TerminalEncoding::Base64,
                                                                     bytes.size(), bytes});
  std::string out;
  encode_envelope(e, out);
  // Growing while writing would have at least doubled the capacity.
  EXPECT_LT(out.capacity(), out.size() + 256);
}

TEST(Encode, AppendsToWhatTheBufferHolds) {
  std::string out = "x";
  encode_envelope(outbound_envelope("msg_1", MachineSnapshotRequested{"r"}), out);
  EXPECT_EQ(out, R"(x{"v":1,"id":"msg_1","to":{"kind":"allUserUis"},"content":{"type":"machine.snapshot.requested","requestId":"r"}})");
}

TEST(Encode, WritesEveryRouteTargetKindFirst) {
  struct Case {
    RouteTarget target;
    std::string_view label, want;
  };
  const Case cases[] = {
      {route::Daemon{"m1"}, "daemon", R"({"kind":"daemon","machineId":"m1"})"},
      {route::AllUserUis{}, "allUserUis", R"({"kind":"allUserUis"})"},
      {route::AllUserDaemons{}, "allUserDaemons", R"({"kind":"allUserDaemons"})"},
      {route::Connection{"c1"}, "connection", R"({"kind":"connection","connectionId":"c1"})"},
      {route::MachineSubscribers{"m2"}, "machineSubscribers",
       R"({"kind":"machineSubscribers","machineId":"m2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(target_kind_label(c.target), c.label);
    Envelope e{1, "i", c.target, MachineSnapshotRequested{"r"}};
    std::string want = R"({"v":1,"id":"i","to":)" + std::string(c.want) +
                       R"(,"content":{"type":"machine.snapshot.requested","requestId":"r"}})";
    EXPECT_EQ(encode_envelope(e), want);
  }
}

TEST(Encode, EscapesStringsAndRepairsInvalidUtf8) {
  struct Case {
    std::string_view name, input, want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"standard escapes", "\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {"other controls", std::string_view("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
      {"slash left alone", "a/b</script>", R"("a/b</script>")"},
      {"non-ASCII kept as UTF-8", "\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"quote after a long plain run", "abcdefghijklmno\"pqrstuvwxyz", R"("abcdefghijklmno\"pqrstuvwxyz")"},
      {"control inside the second word", "abcdefgh\x02jklmnop", R"("abcdefgh\u0002jklmnop")"},
      {"lone continuation byte", "a\x80z", "\"a\uFFFDz\""},
      {"truncated two-byte sequence at the end", "a\xc3", "\"a\uFFFD\""},
      {"two-byte lead then ASCII", "\xc3(", "\"\uFFFD(\""},
      {"overlong slash", "\xc0\xaf", "\"\uFFFD\uFFFD\""},
      {"overlong three-byte form", "\xe0\x80\xaf", "\"\uFFFD\uFFFD\uFFFD\""},
      {"UTF-16 surrogate", "\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"truncated three-byte sequence", "\xe2\x82x", "\"\uFFFDx\""},
      {"truncated four-byte sequence at the end", "\xf0\x9f\x98", "\"\uFFFD\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"bytes that never start a sequence", "\xff\xfe\xf5", "\"\uFFFD\uFFFD\uFFFD\""},
      {"bad byte after a long plain run", "0123456789abcdef\x80" "0123456789", "\"0123456789abcdef\uFFFD0123456789\""},
      {"valid sequence after an invalid one", "\xe2\x82\xe2\x82\xac", "\"\uFFFD\u20ac\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(out, c.want);
    // The repaired text is what the JSON string holds, less the quotes and escapes.
    if (c.input.find_first_of(std::string_view("\"\\\n\r\t\b\f\x00\x01\x02\x1f", 11)) ==
        std::string_view::npos) {
      EXPECT_EQ('"' + to_valid_utf8(c.input) + '"', c.want);
    }
  }
}

TEST(Encode, InvalidUtf8InAFieldComesBackAsReplacementCharacters) {
  Envelope e = outbound_envelope("msg_\xff", FileReadResult{"r", "w", "bad\xc3.txt", TextEncoding::Utf8,
                                                           "caf\xe9 au lait", false});
  std::string text = encode_envelope(e);
  auto back = decode_envelope(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->id, "msg_\uFFFD");
  const auto& body = std::get<FileReadResult>(back->content);
  EXPECT_EQ(body.path, "bad\uFFFD.txt");
  EXPECT_EQ(body.content, "caf\uFFFD au lait");
}

}  // namespace
}  // namespace nolva::protocol
