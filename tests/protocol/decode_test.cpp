// Strict decoding: what is refused (with its one-line description) and what is accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/protocol.hpp"

namespace nolva::protocol {
namespace {

using ::testing::StartsWith;

constexpr std::string_view kAllTags =
    "`machine.snapshot.requested`, `machine.snapshot.finished`, `terminal.create.requested`, "
    "`terminal.created`, `terminal.input`, `terminal.resize.requested`, `terminal.resized`, "
    "`terminal.output`, `terminal.exited`, `terminal.snapshot.requested`, "
    "`terminal.snapshot.result`, `workspace.state.updated`, `workspace.add.requested`, "
    "`workspace.add.result`, `git.refresh.requested`, `file.read.requested`, "
    "`file.read.result`, `diff.read.requested`, `diff.read.result`, `codex.exec.requested`, "
    "`codex.exec.result`, `assistant.thread.snapshot.requested`, "
    "`assistant.thread.create.requested`, `assistant.thread.message.requested`, "
    "`assistant.thread.approval.requested`, `assistant.thread.interrupt.requested`, "
    "`assistant.thread.snapshot.result`, `assistant.thread.create.result`, "
    "`assistant.thread.updated`, `request.failed`, `workspace.files.requested`, "
    "`workspace.files.result`, `terminal.close.requested`";

// An envelope from the broker around `content`.
std::string inbound(std::string_view content) {
  return R"({"v":1,"id":"msg_1","to":{"kind":"daemon","machineId":"m1"},"content":)" +
         std::string(content) + "}";
}

// A thread update carrying `thread`.
std::string thread_update(std::string_view thread) {
  return inbound(R"({"type":"assistant.thread.updated","workspaceId":"w","thread":)" +
                 std::string(thread) + "}");
}

constexpr std::string_view kSnapshot = R"({"type":"machine.snapshot.requested","requestId":"r1"})";

TEST(Decode, RefusesWithAOneLineDescription) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;  // the start of the description
  };
  const std::string thread_head =
      R"({"id":"t","provider":"codex","workspaceId":"w","title":"T","status":"idle","updatedAt":"0",)";
  const Case cases[] = {
      // The envelope.
      {"missing to", R"({"v":1,"id":"msg_1","content":)" + std::string(kSnapshot) + "}",
       "missing field `to`"},
      {"missing v", R"({"id":"msg_1","to":{"kind":"allUserUis"},"content":)" + std::string(kSnapshot) + "}",
       "missing field `v`"},
      {"missing content", R"({"v":1,"id":"msg_1","to":{"kind":"allUserUis"}})", "missing field `content`"},
      {"v negative", R"({"v":-1,"id":"msg_1","to":{"kind":"allUserUis"},"content":)" + std::string(kSnapshot) + "}",
       "invalid value: integer `-1`, expected u16"},
      {"v too large", R"({"v":65536,"id":"msg_1","to":{"kind":"allUserUis"},"content":)" + std::string(kSnapshot) + "}",
       "invalid value: integer `65536`, expected u16"},
      {"v fractional form", R"({"v":1.0,"id":"msg_1","to":{"kind":"allUserUis"},"content":)" + std::string(kSnapshot) + "}",
       "invalid type: floating point `1.0`, expected u16"},
      {"v exponent form", R"({"v":1e0,"id":"msg_1","to":{"kind":"allUserUis"},"content":)" + std::string(kSnapshot) + "}",
       "invalid type: floating point `1.0`, expected u16"},
      {"v as a string", R"({"v":"1","id":"msg_1","to":{"kind":"allUserUis"},"content":)" + std::string(kSnapshot) + "}",
       R"(invalid type: string "1", expected u16)"},
      {"id as a number", R"({"v":1,"id":5,"to":{"kind":"allUserUis"},"content":)" + std::string(kSnapshot) + "}",
       "invalid type: integer `5`, expected a string"},
      {"repeated v", R"({"v":1,"v":1,"id":"msg_1","to":{"kind":"allUserUis"},"content":)" + std::string(kSnapshot) + "}",
       "duplicate field `v`"},
      {"envelope as an array", R"([1,"msg_1",{"kind":"allUserUis"},{}])",
       "invalid type: sequence, expected struct Envelope"},
      {"trailing garbage", inbound(kSnapshot) + " x", "trailing characters at line 1 column"},
      {"second value", inbound(kSnapshot) + "{}", "trailing characters"},
      {"not JSON", "hello", "syntax error"},
      {"empty text", "", "incomplete JSON"},
      {"lone surrogate escape", inbound(R"({"type":"machine.snapshot.requested","requestId":"\ud800"})"), "syntax error"},
      // The route target.
      {"daemon without machineId", R"({"v":1,"id":"msg_1","to":{"kind":"daemon"},"content":)" + std::string(kSnapshot) + "}",
       "missing field `machineId`"},
      {"connection without connectionId", R"({"v":1,"id":"msg_1","to":{"kind":"connection","machineId":"m"},"content":)" + std::string(kSnapshot) + "}",
       "missing field `connectionId`"},
      {"kind with a capital letter", R"({"v":1,"id":"msg_1","to":{"kind":"Daemon","machineId":"m1"},"content":)" + std::string(kSnapshot) + "}",
       "unknown variant `Daemon`, expected one of `daemon`, `allUserUis`, `allUserDaemons`, `connection`, `machineSubscribers`"},
      {"kind missing", R"({"v":1,"id":"msg_1","to":{"machineId":"m1"},"content":)" + std::string(kSnapshot) + "}",
       "missing field `kind`"},
      {"kind not a string", R"({"v":1,"id":"msg_1","to":{"kind":0},"content":)" + std::string(kSnapshot) + "}",
       "invalid type: integer `0`, expected variant identifier"},
      {"target as a string", R"({"v":1,"id":"msg_1","to":"allUserUis","content":)" + std::string(kSnapshot) + "}",
       R"(invalid type: string "allUserUis", expected internally tagged enum RouteTarget)"},
      {"machineId null", R"({"v":1,"id":"msg_1","to":{"kind":"daemon","machineId":null},"content":)" + std::string(kSnapshot) + "}",
       "invalid type: null, expected a string"},
      // The body.
      {"unknown tag", inbound(R"({"type":"machine.snapshot","requestId":"r1"})"),
       "unknown variant `machine.snapshot`, expected one of " + std::string(kAllTags)},
      {"tag missing", inbound(R"({"requestId":"r1"})"), "missing field `type`"},
      {"tag repeated", inbound(R"({"type":"machine.snapshot.requested","type":"request.failed","requestId":"r1"})"),
       "duplicate field `type`"},
      {"tag not a string", inbound(R"({"type":["machine.snapshot.requested"]})"),
       "invalid type: sequence, expected variant identifier"},
      {"body as an array", inbound(R"(["machine.snapshot.requested","r1"])"),
       "invalid type: sequence, expected internally tagged enum MessageContent"},
      {"null for a required field", inbound(R"({"type":"machine.snapshot.requested","requestId":null})"),
       "invalid type: null, expected a string"},
      {"required field missing", inbound(R"({"type":"terminal.input","terminalId":"t","data":"x"})"),
       "missing field `seq`"},
      {"seq as a string", inbound(R"({"type":"terminal.input","terminalId":"t","seq":"42","data":"x"})"),
       R"(invalid type: string "42", expected u64)"},
      {"seq negative", inbound(R"({"type":"terminal.input","terminalId":"t","seq":-1,"data":"x"})"),
       "invalid value: integer `-1`, expected u64"},
      {"seq above 2^64", inbound(R"({"type":"terminal.input","terminalId":"t","seq":18446744073709551616,"data":"x"})"),
       "number out of range"},
      {"cols above u16", inbound(R"({"type":"terminal.create.requested","requestId":"r","workspaceId":"w","cols":70000,"rows":24})"),
       "invalid value: integer `70000`, expected u16"},
      {"rows as a boolean", inbound(R"({"type":"terminal.create.requested","requestId":"r","workspaceId":"w","cols":80,"rows":true})"),
       "invalid type: boolean `true`, expected u16"},
      {"exit code above i32", inbound(R"({"type":"terminal.exited","terminalId":"t","exitCode":2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {"exit code below i32", inbound(R"({"type":"terminal.exited","terminalId":"t","exitCode":-2147483649})"),
       "invalid value: integer `-2147483649`, expected i32"},
      {"repeated path", inbound(R"({"type":"workspace.add.requested","requestId":"r","path":"a","path":"../../x"})"),
       "duplicate field `path`"},
      {"boolean as a string", inbound(R"({"type":"workspace.add.result","requestId":"r","workspaceId":"w","machineId":"m","rootPath":"/","displayName":"d","added":"true"})"),
       R"(invalid type: string "true", expected a boolean)"},
      {"text encoding in capitals", inbound(R"({"type":"file.read.result","requestId":"r","workspaceId":"w","path":"p","encoding":"UTF8","content":"","truncated":false})"),
       "unknown variant `UTF8`, expected `utf8`"},
      {"terminal encoding other than base64", inbound(R"({"type":"terminal.output","terminalId":"t","seq":0,"encoding":"hex","byteLength":0,"data":""})"),
       "unknown variant `hex`, expected `base64`"},
      {"bad base64", inbound(R"({"type":"terminal.output","terminalId":"t","seq":0,"encoding":"base64","byteLength":2,"data":"Zm9"})"),
       R"(invalid value: string "Zm9", expected padded standard base64)"},
      {"base64 with a line break", inbound(R"({"type":"terminal.snapshot.result","requestId":"r","terminalId":"t","startSeq":0,"endSeq":3,"encoding":"base64","byteLength":3,"data":"Zm9v\nZm9v","resynchronized":false,"nextInputSeq":0})"),
       R"(invalid value: string "Zm9v\nZm9v", expected padded standard base64)"},
      {"provider with a capital letter", inbound(R"({"type":"assistant.thread.interrupt.requested","requestId":"r","workspaceId":"w","provider":"Codex","threadId":"t"})"),
       "unknown variant `Codex`, expected one of `codex`, `claude`, `opencode`"},
      {"provider with a trailing space", inbound(R"({"type":"assistant.thread.interrupt.requested","requestId":"r","workspaceId":"w","provider":"codex ","threadId":"t"})"),
       "unknown variant `codex `, expected one of `codex`, `claude`, `opencode`"},
      {"provider as a number", inbound(R"({"type":"assistant.thread.interrupt.requested","requestId":"r","workspaceId":"w","provider":0,"threadId":"t"})"),
       "invalid type: integer `0`, expected enum AssistantProvider"},
      {"decision in capitals", inbound(R"({"type":"assistant.thread.approval.requested","requestId":"r","workspaceId":"w","provider":"codex","threadId":"t","approvalId":"a","decision":"APPROVE"})"),
       "unknown variant `APPROVE`, expected `approve` or `cancel`"},
      // Nested records.
      {"git status as an array", inbound(R"({"type":"workspace.state.updated","workspaceId":"w","machineId":"m","rootPath":"/","displayName":"d","gitStatus":[null,null,false],"changedFiles":[]})"),
       "invalid type: sequence, expected struct GitStatus"},
      {"git status without dirty", inbound(R"({"type":"workspace.state.updated","workspaceId":"w","machineId":"m","rootPath":"/","displayName":"d","gitStatus":{"branch":"main"},"changedFiles":[]})"),
       "missing field `dirty`"},
      {"changed files as an object", inbound(R"({"type":"workspace.state.updated","workspaceId":"w","machineId":"m","rootPath":"/","displayName":"d","gitStatus":null,"changedFiles":{}})"),
       "invalid type: map, expected a sequence"},
      {"changed file status with a trailing space", inbound(R"({"type":"workspace.state.updated","workspaceId":"w","machineId":"m","rootPath":"/","displayName":"d","gitStatus":null,"changedFiles":[{"path":"p","status":"added ","staged":true,"unstaged":false,"untracked":false}]})"),
       "unknown variant `added `, expected one of `added`, `modified`, `deleted`, `renamed`, `untracked`"},
      {"repeated key in a changed file", inbound(R"({"type":"workspace.state.updated","workspaceId":"w","machineId":"m","rootPath":"/","displayName":"d","gitStatus":null,"changedFiles":[{"path":"a","path":"b","status":"added","staged":true,"unstaged":false,"untracked":false}]})"),
       "duplicate field `path`"},
      {"assistant threads null", inbound(R"({"type":"workspace.state.updated","workspaceId":"w","machineId":"m","rootPath":"/","displayName":"d","gitStatus":null,"changedFiles":[],"assistantThreads":null})"),
       "invalid type: null, expected a sequence"},
      {"percent above u8", thread_update(thread_head + R"("contextUsage":{"percent":256},"items":[]})"),
       "invalid value: integer `256`, expected u8"},
      {"changed file count above u32", thread_update(thread_head + R"("changedFileCount":4294967296,"items":[]})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"thread status misspelt", thread_update(R"({"id":"t","provider":"codex","workspaceId":"w","title":"T","status":"waiting_for_approval","updatedAt":"0","items":[]})"),
       "unknown variant `waiting_for_approval`, expected one of `idle`, `running`, `waiting-for-approval`, `errored`, `archived`"},
      {"thread without items", thread_update(thread_head + R"("model":"m"})"), "missing field `items`"},
      {"item kind in capitals", thread_update(thread_head + R"("items":[{"id":"i","kind":"User","text":""}]})"),
       "unknown variant `User`, expected one of `user`, `assistant`, `status`, `command`, `file-change`"},
      {"item phase unknown", thread_update(thread_head + R"("items":[{"id":"i","kind":"user","text":"","messagePhase":"final"}]})"),
       "unknown variant `final`, expected `commentary` or `final-answer`"},
      {"approval decisions not a list", thread_update(thread_head + R"("pendingApproval":{"id":"a","summary":"s","decisions":"approve"},"items":[]})"),
       R"(invalid type: string "approve", expected a sequence)"},
      {"repeated key deep inside", thread_update(thread_head + R"("pendingApproval":{"id":"a","summary":"s","decisions":[],"details":"x","details":"y"},"items":[]})"),
       "duplicate field `details`"},
      {"invalid UTF-8 in a string", inbound("{\"type\":\"machine.snapshot.requested\",\"requestId\":\"\xff\"}"), "syntax error"},
      {"long value is cut", inbound(R"({"type":"terminal.input","terminalId":"t","seq":")" + std::string(500, '7') + R"(","data":""})"),
       R"(invalid type: string ")" + std::string(96, '7') + R"(...", expected u64)"},
      {"repeated key holding a line break", inbound("{\"type\":\"machine.snapshot.requested\",\"a\\nb\":1,\"a\\nb\":2}"),
       "duplicate field `a\\nb`"},
      {"control characters are escaped", inbound("{\"type\":\"machine.snapshot\\n\\u0001\"}"),
       "unknown variant `machine.snapshot\\n\\u0001`, expected one of"},
      {"file list request without its request id",
       inbound(R"({"type":"workspace.files.requested","workspaceId":"w"})"), "missing field `requestId`"},
      {"file list with a path that is not a string",
       inbound(R"({"type":"workspace.files.result","requestId":"r","workspaceId":"w","paths":["a",1],"truncated":false})"),
       "invalid type: integer `1`, expected a string"},
      {"close without its terminal",
       inbound(R"({"type":"terminal.close.requested","requestId":"r"})"), "missing field `terminalId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_envelope(c.input);
    ASSERT_FALSE(r) << encode_envelope(*r);
    EXPECT_THAT(r.error().message, StartsWith(c.want));
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << "not one line";
  }
}

TEST(Decode, AcceptsWhatTheRulesAllow) {
  const Envelope snapshot{1, "msg_1", route::Daemon{"m1"}, MachineSnapshotRequested{"r1"}};
  auto with = [](Envelope e, auto change) {
    change(e);
    return e;
  };
  struct Case {
    std::string_view name;
    std::string input;
    Envelope want;
  };
  const Case cases[] = {
      {"plain", inbound(kSnapshot), snapshot},
      {"keys in another order",
       R"({"content":{"requestId":"r1","type":"machine.snapshot.requested"},"to":{"machineId":"m1","kind":"daemon"},"id":"msg_1","v":1})",
       snapshot},
      {"white space around and inside", " \n{ \"v\" : 1 ,\"id\":\"msg_1\",\t\"to\":{\"kind\":\"daemon\",\"machineId\":\"m1\"},\"content\":" +
                                            std::string(kSnapshot) + "}\r\n",
       snapshot},
      {"unknown keys at every level",
       R"({"x":[1,{"y":null}],"v":1,"id":"msg_1","to":{"kind":"daemon","machineId":"m1","region":"eu"},"content":{"type":"machine.snapshot.requested","requestId":"r1","extra":{"type":"request.failed"}},"z":true})",
       snapshot},
      {"keys differing only in case are other keys",
       R"({"V":"x","v":1,"id":"msg_1","ID":2,"to":{"kind":"daemon","machineId":"m1"},"content":)" + std::string(kSnapshot) + "}",
       snapshot},
      {"v 7", R"({"v":7,"id":"msg_1","to":{"kind":"daemon","machineId":"m1"},"content":)" + std::string(kSnapshot) + "}",
       with(snapshot, [](Envelope& e) { e.v = 7; })},
      {"v 0 and 65535 are in range", R"({"v":65535,"id":"","to":{"kind":"daemon","machineId":"m1"},"content":)" + std::string(kSnapshot) + "}",
       with(snapshot, [](Envelope& e) { e.v = 65535; e.id = ""; })},
      {"allUserUis with a machineId",
       R"({"v":1,"id":"msg_1","to":{"machineId":"m1","kind":"allUserUis"},"content":)" + std::string(kSnapshot) + "}",
       with(snapshot, [](Envelope& e) { e.to = route::AllUserUis{}; })},
      {"allUserDaemons with a wrongly typed extra key",
       R"({"v":1,"id":"msg_1","to":{"kind":"allUserDaemons","connectionId":5},"content":)" + std::string(kSnapshot) + "}",
       with(snapshot, [](Envelope& e) { e.to = route::AllUserDaemons{}; })},
      {"machineSubscribers",
       R"({"v":1,"id":"msg_1","to":{"kind":"machineSubscribers","machineId":"m9"},"content":)" + std::string(kSnapshot) + "}",
       with(snapshot, [](Envelope& e) { e.to = route::MachineSubscribers{"m9"}; })},
      {"fromSeq missing",
       inbound(R"({"type":"terminal.snapshot.requested","requestId":"r","terminalId":"t"})"),
       with(snapshot, [](Envelope& e) { e.content = TerminalSnapshotRequested{"r", "t", std::nullopt}; })},
      {"fromSeq null",
       inbound(R"({"type":"terminal.snapshot.requested","requestId":"r","terminalId":"t","fromSeq":null})"),
       with(snapshot, [](Envelope& e) { e.content = TerminalSnapshotRequested{"r", "t", std::nullopt}; })},
      {"largest u64",
       inbound(R"({"type":"terminal.snapshot.requested","requestId":"r","terminalId":"t","fromSeq":18446744073709551615})"),
       with(snapshot, [](Envelope& e) { e.content = TerminalSnapshotRequested{"r", "t", 18446744073709551615u}; })},
      {"requestId null in terminal.created",
       inbound(R"({"type":"terminal.created","requestId":null,"terminalId":"t","workspaceId":"w","cols":0,"rows":65535,"nextInputSeq":1})"),
       with(snapshot, [](Envelope& e) { e.content = TerminalCreated{std::nullopt, "t", "w", 0, 65535, 1}; })},
      {"exit code null",
       inbound(R"({"type":"terminal.exited","terminalId":"t","exitCode":null})"),
       with(snapshot, [](Envelope& e) { e.content = TerminalExited{"t", std::nullopt}; })},
      {"smallest i32",
       inbound(R"({"type":"terminal.exited","terminalId":"t","exitCode":-2147483648})"),
       with(snapshot, [](Envelope& e) { e.content = TerminalExited{"t", -2147483648}; })},
      {"git status missing, old path null, threads missing",
       inbound(R"({"type":"workspace.state.updated","workspaceId":"w","machineId":"m","rootPath":"/","displayName":"d","changedFiles":[{"path":"p","oldPath":null,"status":"renamed","staged":true,"unstaged":false,"untracked":false}]})"),
       with(snapshot, [](Envelope& e) {
         e.content = WorkspaceStateUpdated{"w", "m", "/", "d", std::nullopt,
                                           {ChangedFile{"p", std::nullopt, FileStatus::Renamed, true, false, false}},
                                           {}};
       })},
      {"git status with null branch and head",
       inbound(R"({"type":"workspace.state.updated","workspaceId":"w","machineId":"m","rootPath":"/","displayName":"d","gitStatus":{"dirty":false,"headSha":null},"changedFiles":[],"assistantThreads":[]})"),
       with(snapshot, [](Envelope& e) {
         e.content = WorkspaceStateUpdated{"w", "m", "/", "d", GitStatus{std::nullopt, std::nullopt, false}, {}, {}};
       })},
      {"thread with null optionals and an empty context usage",
       thread_update(R"({"items":[{"text":"t","kind":"status","id":"i","messagePhase":null,"createdAt":null,"more":1}],"id":"t","provider":"claude","workspaceId":"w","title":"T","status":"errored","updatedAt":"0","model":null,"activeTurnId":null,"contextUsage":{},"changedFileCount":4294967295,"pendingApproval":null})"),
       with(snapshot, [](Envelope& e) {
         AssistantThread t;
         t.id = "t";
         t.provider = AssistantProvider::Claude;
         t.workspace_id = "w";
         t.title = "T";
         t.status = AssistantThreadStatus::Errored;
         t.updated_at = "0";
         t.context_usage = AssistantThreadContextUsage{};
         t.changed_file_count = 4294967295u;
         t.items = {{"i", AssistantThreadItemKind::Status, "t", std::nullopt, std::nullopt}};
         e.content = AssistantThreadUpdated{"w", t};
       })},
      {"an out kind from the broker",
       inbound(R"({"type":"terminal.output","terminalId":"t","seq":3,"encoding":"base64","byteLength":3,"data":"Zm9v"})"),
       with(snapshot, [](Envelope& e) {
         e.content = TerminalOutput{"t", 3, TerminalEncoding::Base64, 3, "foo"};
       })},
      {"close with a null request id",
       inbound(R"({"type":"terminal.close.requested","requestId":null,"terminalId":"t"})"),
       with(snapshot, [](Envelope& e) { e.content = TerminalCloseRequested{std::nullopt, "t"}; })},
      {"file list request",
       inbound(R"({"workspaceId":"w","type":"workspace.files.requested","requestId":"r"})"),
       with(snapshot, [](Envelope& e) { e.content = WorkspaceFilesRequested{"r", "w"}; })},
      {"escaped text",
       inbound(R"({"type":"terminal.input","terminalId":"t","seq":0,"data":"\u0003\r\n\"\u00e9\ud83d\ude00\/"})"),
       with(snapshot, [](Envelope& e) { e.content = TerminalInput{"t", 0, "\x03\r\n\"\u00e9\U0001F600/"}; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_envelope(c.input);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Decode, StandaloneRecordsFollowTheSameRules) {
  auto status = decode_git_status(R"({"dirty":true,"branch":"main"})");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, (GitStatus{"main", std::nullopt, true}));

  auto bad = decode_assistant_thread(R"({"id":"t"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `provider`");
}

TEST(ContentTypeFromJson, LabelsAnyText) {
  struct Case {
    std::string_view name, input, want;
  };
  const Case cases[] = {
      {"envelope",
       R"({"v":1,"id":"msg_1","to":{"kind":"allUserUis"},"content":{"type":"terminal.output","terminalId":"t"}})",
       "terminal.output"},
      {"envelope that would not decode", R"({"content":{"type":"terminal.input"},"v":-1})", "terminal.input"},
      {"top-level type", R"({"type":"hello.world","x":1})", "hello.world"},
      {"content without a type", R"({"type":"top","content":{"kind":"x"}})", "top"},
      {"content that is not an object", R"({"type":"top","content":"terminal.output"})", "top"},
      {"content type a number, top-level type ignored", R"({"type":"top","content":{"type":5}})", "unknown"},
      {"content type null", R"({"content":{"type":null}})", "unknown"},
      {"top-level type not a string", R"({"type":["a"]})", "unknown"},
      {"array", R"([{"type":"a"}])", "unknown"},
      {"string", R"("terminal.output")", "unknown"},
      {"no type at all", R"({"v":1})", "unknown"},
      {"not JSON", "type=terminal.output", "unknown"},
      {"empty", "", "unknown"},
      {"repeated key", R"({"type":"a","type":"b"})", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type_from_json(c.input), c.want);
  }
}

}  // namespace
}  // namespace nolva::protocol
