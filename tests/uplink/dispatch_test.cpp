// Inbound dispatch without a socket: one inbound message in, the exact messages and log
// lines out, in order, each message with the kind that decides how its failed send is
// logged; fakes only for the workers. Git, the settings file and the fake `codex` are real.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "uplink/detail/dispatch.hpp"
#include "uplink/detail/outbox.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

namespace nolva::uplink::detail {
namespace {

namespace fs = std::filesystem;
using nolva::test::TempDir;
using nolva::test::write_file;

constexpr const char* kMachine = "machine-1";

// Records what dispatch asked of each worker, one line per call.
class FakeWorkers final : public Workers {
 public:
  std::vector<std::string> calls;
  bool exec_thread_fails = false;

  void register_workspace(const fs::path& root) override {
    calls.push_back("register " + root.filename().string());
  }
  void terminal_command(terminal::TerminalCommand command) override {
    using C = terminal::TerminalCommand;
    calls.push_back(std::visit(
        [](const auto& c) -> std::string {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, C::Create>)
            return "terminal create " + c.request_id + " " + c.workspace_id + " " +
                   std::to_string(c.cols) + "x" + std::to_string(c.rows);
          else if constexpr (std::is_same_v<T, C::Input>)
            return "terminal input " + c.terminal_id + " " + std::to_string(c.seq) + " " + c.data;
          else if constexpr (std::is_same_v<T, C::Resize>)
            return "terminal resize " + c.request_id + " " + c.terminal_id + " " +
                   std::to_string(c.cols) + "x" + std::to_string(c.rows);
          else if constexpr (std::is_same_v<T, C::Snapshot>)
            return "terminal snapshot " + c.request_id + " " + c.terminal_id + " " +
                   (c.from_seq ? std::to_string(*c.from_seq) : "none");
          else
            return "terminal close " + c.request_id.value_or("-") + " " + c.terminal_id;
        },
        command.value));
  }
  std::vector<protocol::Envelope> terminal_inventory() const override {
    return {protocol::outbound_envelope(
        "msg_term_1_inventory", protocol::TerminalCreated{std::nullopt, "term_1", "ws", 80, 24, 0})};
  }
  Result<void, codex_delegate::CodexExecError> exec_command(
      codex_delegate::CodexExecRequest request) override {
    calls.push_back("exec " + request.request_id + " " + request.workspace_id + " " +
                    request.prompt + " " + std::to_string(request.timeout_ms));
    if (exec_thread_fails)
      return codex_delegate::CodexExecError{codex_delegate::CodexExecError::Kind::Thread, {}};
    return {};
  }
  void thread_command(codex_app_server::CodexThreadCommand command) override {
    namespace c = codex_app_server::command;
    calls.push_back(std::visit(
        [](const auto& cmd) -> std::string {
          using T = std::decay_t<decltype(cmd)>;
          std::string head = std::is_same_v<T, c::Create>    ? "thread create "
                             : std::is_same_v<T, c::Message> ? "thread message "
                             : std::is_same_v<T, c::Approval> ? "thread approval "
                                                              : "thread interrupt ";
          return head + cmd.request_id + " " + cmd.workspace_id;
        },
        command));
  }
  std::optional<codex_app_server::ThreadOverlay> thread_overlay(
      std::string_view workspace_id, std::string_view thread_id) const override {
    auto found = overlays.find(std::string(workspace_id) + ":" + std::string(thread_id));
    if (found == overlays.end()) return std::nullopt;
    return found->second;
  }
  std::vector<codex_app_server::ActiveTurns::Waiting> waiting_turns(
      std::string_view workspace_id) const override {
    std::vector<codex_app_server::ActiveTurns::Waiting> out;
    std::string prefix = std::string(workspace_id) + ":";
    for (const auto& [key, overlay] : overlays)
      if (key.starts_with(prefix) && overlay.pending_approval)
        out.push_back({key.substr(prefix.size()), overlay});
    return out;
  }
  /// "{workspaceId}:{threadId}" -> what its running turn shows.
  std::map<std::string, codex_app_server::ThreadOverlay> overlays;
};

std::vector<std::string> lines_of(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(prefix + text.substr(start, end - start));
  return lines;
}

// What handling one inbound message says, as the table writes it: "log <line>" or
// "stderr <line>" for the lines written at once (before any message), then the outbox:
// "reply <json>", "terminal <json>", "snapshot <json>", and "log <line>" for the lines
// queued behind them. A trailing "..." in the table matches any rest.
template <class Handle>
std::vector<std::string> said(Handle handle, Result<void, BrokerError>* result = nullptr) {
  Outbox out;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = handle(out);
  std::vector<std::string> seen = lines_of(::testing::internal::GetCapturedStdout(), "log ");
  for (auto& line : lines_of(::testing::internal::GetCapturedStderr(), "stderr "))
    seen.push_back(std::move(line));
  if (result) *result = r;
  for (const auto& entry : out.entries()) {
    if (const auto* log = std::get_if<Outbox::Log>(&entry)) {
      seen.push_back((log->fd == 2 ? "stderr " : "log ") + log->line);
      continue;
    }
    const auto& m = std::get<Outbox::Message>(entry);
    switch (m.kind) {
      case Outbox::Kind::Reply: seen.push_back("reply " + m.text); break;
      case Outbox::Kind::Terminal: seen.push_back("terminal " + m.text); break;
      case Outbox::Kind::Snapshot: seen.push_back("snapshot " + m.text); break;
    }
  }
  return seen;
}

MATCHER_P(Entry, want, "") {
  const std::string& w = want;
  if (w.size() >= 3 && w.compare(w.size() - 3, 3, "...") == 0)
    return arg.compare(0, w.size() - 3, w, 0, w.size() - 3) == 0;
  return arg == w;
}

std::string inbound(const std::string& content) {
  return R"({"v":1,"id":"in-1","to":{"kind":"daemon","machineId":"machine-1"},"content":)" +
         content + "}";
}

// A `request.failed` reply; a message ending in "..." matches any rest.
std::string failed(const std::string& request, const std::string& code, const std::string& message) {
  std::string text = R"(reply {"v":1,"id":"msg_)" + request + R"(_failed","to":{"kind":"allUserUis"},)" +
                     R"("content":{"type":"request.failed","requestId":")" + request +
                     R"(","code":")" + code + R"(","message":")" + message;
  return message.ends_with("...") ? text : text + R"("}})";
}

class Dispatching : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "";
    use_fake_codex(true);
    repo_ = work_.path() / "repo";
    fs::create_directories(repo_);
    std::string git = "git -C '" + repo_.string() +
                      "' -c user.name=Test -c user.email=test@example.invalid ";
    ASSERT_EQ(std::system((git + "init -q -b main").c_str()), 0);
    write_file(repo_ / "hello.txt", "hello\n");
    ASSERT_EQ(std::system((git + "add hello.txt && " + git + "commit -q -m first").c_str()), 0);
    write_file(repo_ / "hello.txt", "hello\nworld\n");
    fs::create_directories(work_.path() / "new");
    ASSERT_EQ(std::system(("git -C '" + (work_.path() / "new").string() + "' init -q").c_str()), 0);
    settings_.registered_workspace_roots = {repo_};
    workspace_ = workspace::workspace_id(kMachine, repo_);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // The fake `codex` first on PATH, or no `codex` at all.
  void use_fake_codex(bool on) {
    std::string path = on ? std::string(NOLVA_FAKE_BIN_DIR) + ":/usr/bin:/bin" : "/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
  }

  std::string state_of(const fs::path& root) {
    return R"(reply {"v":1,"id":"msg_)" + workspace::workspace_id(kMachine, root) + "_snapshot...";
  }

  TempDir home_;
  TempDir work_;
  fs::path repo_;
  std::string workspace_;
  std::string saved_path_;
  config::Settings settings_;
  config::NolvaPaths paths_{home_.path() / ".config" / "nolva"};
  std::string machine_id_ = kMachine;
  FakeWorkers workers_;
  Dispatch dispatch_{machine_id_, settings_, paths_, workers_};
};

TEST_F(Dispatching, EachInboundKindDecidesItsMessagesAndLogLines) {
  struct Case {
    std::string name;
    std::string content;  // the inbound content, as JSON
    std::vector<std::string> want;
    std::vector<std::string> calls = {};
    bool codex = true;  // the fake codex on PATH
  };
  auto received = [](const std::string& type, std::size_t bytes) {
    return "log [broker] received envelope message=in-1 contentType=" + type +
           " targetKind=daemon bytes=" + std::to_string(bytes);
  };
  const std::string ws = workspace_;
  const std::string other = "workspace_0000000000000000";
  auto request = [](const std::string& type, const std::string& rest) {
    return R"({"type":")" + type + R"(","requestId":"r1")" + rest + "}";
  };
  auto thread_request = [&](const std::string& type, const std::string& provider,
                            const std::string& rest) {
    return request(type, R"(,"workspaceId":")" + ws + R"(","provider":")" + provider + "\"" + rest);
  };
  const std::string unknown = failed("r1", "unknown_workspace", "workspace is not registered on this daemon");

  std::vector<Case> cases = {
      {"machine snapshot: states, inventory, then the end",
       request("machine.snapshot.requested", ""),
       {"log [machine] snapshot requested request=r1",
        "log [workspace] publishing snapshot workspace=" + ws + " bytes=...",
        "snapshot {\"v\":1,\"id\":\"msg_" + ws + "_snapshot...",
        "log [workspace] published snapshots count=1 bytes=...",
        R"(snapshot {"v":1,"id":"msg_term_1_inventory","to":{"kind":"allUserUis"},"content":{"type":"terminal.created","terminalId":"term_1","workspaceId":"ws","cols":80,"rows":24,"nextInputSeq":0}})",
        "log [terminal] published inventory count=1",
        R"(reply {"v":1,"id":"msg_machine-1_snapshot_finished","to":{"kind":"allUserUis"},"content":{"type":"machine.snapshot.finished","requestId":"r1","machineId":"machine-1"}})",
        "log [machine] snapshot finished machine=machine-1 request=r1"}},
      {"machine snapshot without codex: states without threads",
       request("machine.snapshot.requested", ""),
       {"log [machine] snapshot requested request=r1",
        "log [codex-app-server] thread snapshot unavailable error=failed to start Codex app-server: ...",
        "log [workspace] publishing snapshot workspace=" + ws + " bytes=...",
        "snapshot ...", "log [workspace] published snapshots count=1 bytes=...", "snapshot ...",
        "log [terminal] published inventory count=1", "reply ...",
        "log [machine] snapshot finished machine=machine-1 request=r1"},
       {},
       false},
      {"terminal create goes to the supervisor",
       request("terminal.create.requested", R"(,"workspaceId":"w","cols":80,"rows":24)"),
       {},
       {"terminal create r1 w 80x24"}},
      {"terminal input", R"({"type":"terminal.input","terminalId":"term_1","seq":4,"data":"eA=="})",
       {},
       {"terminal input term_1 4 eA=="}},
      {"terminal resize",
       request("terminal.resize.requested", R"(,"terminalId":"term_1","cols":100,"rows":30)"),
       {},
       {"terminal resize r1 term_1 100x30"}},
      {"terminal snapshot", request("terminal.snapshot.requested", R"(,"terminalId":"term_1","fromSeq":7)"),
       {},
       {"terminal snapshot r1 term_1 7"}},
      {"terminal close", request("terminal.close.requested", R"(,"terminalId":"term_1")"),
       {},
       {"terminal close r1 term_1"}},
      {"terminal close without a request id", R"({"type":"terminal.close.requested","terminalId":"term_1"})",
       {},
       {"terminal close - term_1"}},
      {"file list of an unknown workspace",
       request("workspace.files.requested", R"(,"workspaceId":")" + other + "\""),
       {unknown}},
      {"codex exec goes to the exec runner",
       request("codex.exec.requested", R"(,"workspaceId":"w","prompt":"go","timeoutMs":1000)"),
       {},
       {"exec r1 w go 1000"}},
      {"workspace add: the result, the state, then the line",
       request("workspace.add.requested", R"(,"path":")" + (work_.path() / "new").string() + "\""),
       {R"(reply {"v":1,"id":"msg_r1_workspace_add_result","to":{"kind":"allUserUis"},"content":{"type":"workspace.add.result","requestId":"r1","workspaceId":")" +
            workspace::workspace_id(kMachine, work_.path() / "new") +
            R"(","machineId":"machine-1","rootPath":")" + (work_.path() / "new").string() +
            R"(","displayName":"new","added":true}})",
        state_of(work_.path() / "new"),
        "log [workspace] added path=" + (work_.path() / "new").string() + " root=" +
            (work_.path() / "new").string() + " added=true request=r1"},
       {"register new"}},
      {"workspace add of a missing folder",
       request("workspace.add.requested", R"(,"path":")" + (work_.path() / "absent").string() + "\""),
       {failed("r1", "workspace_add_failed", "...")}},
      {"git refresh sends the state", request("git.refresh.requested", R"(,"workspaceId":")" + ws + "\""),
       {state_of(repo_), "log [workspace] git refreshed workspace=" + ws + " request=r1"}},
      {"git refresh of an unknown workspace",
       request("git.refresh.requested", R"(,"workspaceId":")" + other + "\""),
       {unknown}},
      {"file read", request("file.read.requested", R"(,"workspaceId":")" + ws + R"(","path":"hello.txt")"),
       {R"(reply {"v":1,"id":"msg_r1_file_read_result","to":{"kind":"allUserUis"},"content":{"type":"file.read.result","requestId":"r1","workspaceId":")" +
            ws + R"(","path":"hello.txt","encoding":"utf8","content":"hello\nworld\n","truncated":false}})",
        "log [file] read workspace=" + ws + " path=hello.txt request=r1"}},
      {"file read of an unknown workspace",
       request("file.read.requested", R"(,"workspaceId":")" + other + R"(","path":"hello.txt")"),
       {unknown}},
      {"file read that fails",
       request("file.read.requested", R"(,"workspaceId":")" + ws + R"(","path":"missing.txt")"),
       {failed("r1", "file_read_failed", "...")}},
      {"diff read", request("diff.read.requested", R"(,"workspaceId":")" + ws + R"(","path":"hello.txt")"),
       {R"(reply {"v":1,"id":"msg_r1_diff_read_result","to":{"kind":"allUserUis"},"content":{"type":"diff.read.result","requestId":"r1","workspaceId":")" +
            ws + R"(","path":"hello.txt","encoding":"utf8","content":"diff --git ...)",
        "log [diff] read workspace=" + ws + " path=hello.txt request=r1"}},
      {"diff read that fails",
       request("diff.read.requested", R"(,"workspaceId":")" + ws + R"(","path":"../outside")"),
       {failed("r1", "diff_read_failed", "...")}},
      {"thread snapshot",
       thread_request("assistant.thread.snapshot.requested", "codex", R"(,"threadId":"thr_list_2")"),
       {R"(reply {"v":1,"id":"msg_r1_assistant_thread_snapshot","to":{"kind":"allUserUis"},"content":{"type":"assistant.thread.snapshot.result","requestId":"r1","workspaceId":")" +
            ws + R"(","thread":{"id":"thr_list_2",...)",
        "log [assistant-thread] snapshot published workspace=" + ws + " thread=thr_list_2 request=r1"}},
      {"thread snapshot of an older thread",
       thread_request("assistant.thread.snapshot.requested", "codex", R"(,"threadId":"thr_list_6")"),
       {failed("r1", "assistant_thread_not_found", "assistant thread was not found")}},
      {"thread snapshot without codex",
       thread_request("assistant.thread.snapshot.requested", "codex", R"(,"threadId":"thr_list_2")"),
       {failed("r1", "assistant_thread_snapshot_failed", "failed to start Codex app-server: ...")},
       {},
       false},
      {"thread snapshot of an unknown workspace",
       request("assistant.thread.snapshot.requested",
               R"(,"workspaceId":")" + other + R"(","provider":"codex","threadId":"t")"),
       {unknown}},
      {"thread snapshot of another provider",
       thread_request("assistant.thread.snapshot.requested", "claude", R"(,"threadId":"t")"),
       {failed("r1", "unsupported_assistant_provider", "only Codex thread snapshots are supported")}},
      {"thread create goes to the runner",
       thread_request("assistant.thread.create.requested", "codex", R"(,"title":"t","text":"x")"),
       {},
       {"thread create r1 " + ws}},
      {"thread message", thread_request("assistant.thread.message.requested", "codex", R"(,"threadId":"t","text":"x")"),
       {},
       {"thread message r1 " + ws}},
      {"thread approval",
       thread_request("assistant.thread.approval.requested", "codex",
                      R"(,"threadId":"t","approvalId":"0","decision":"approve")"),
       {},
       {"thread approval r1 " + ws}},
      {"thread interrupt", thread_request("assistant.thread.interrupt.requested", "codex", R"(,"threadId":"t")"),
       {},
       {"thread interrupt r1 " + ws}},
      {"thread create of another provider",
       thread_request("assistant.thread.create.requested", "claude", R"(,"title":"t","text":"x")"),
       {failed("r1", "unsupported_assistant_provider", "only Codex thread creation is supported")}},
      {"thread message of another provider",
       thread_request("assistant.thread.message.requested", "opencode", R"(,"threadId":"t","text":"x")"),
       {failed("r1", "unsupported_assistant_provider", "only Codex thread messages are supported")}},
      {"thread approval of another provider",
       thread_request("assistant.thread.approval.requested", "claude",
                      R"(,"threadId":"t","approvalId":"0","decision":"approve")"),
       {failed("r1", "unsupported_assistant_provider", "only Codex thread approvals are supported")}},
      {"thread interrupt of another provider",
       thread_request("assistant.thread.interrupt.requested", "claude", R"(,"threadId":"t")"),
       {failed("r1", "unsupported_assistant_provider", "only Codex thread interruption is supported")}},
      {"a type the daemon only sends is ignored",
       R"({"type":"request.failed","requestId":"r","code":"c","message":"m"})",
       {}},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_fake_codex(c.codex);
    workers_.calls.clear();
    settings_.registered_workspace_roots = {repo_};
    std::string text = inbound(c.content);
    std::string type = c.content.substr(9, c.content.find('"', 9) - 9);
    c.want.insert(c.want.begin(), received(type, text.size()));

    Result<void, BrokerError> handled;
    auto seen = said([&](Outbox& out) { return handle_inbound_text(dispatch_, text, out); }, &handled);
    EXPECT_TRUE(handled);
    std::vector<::testing::Matcher<std::string>> want;
    for (const auto& w : c.want) want.push_back(Entry(w));
    EXPECT_THAT(seen, ::testing::ElementsAreArray(want));
    EXPECT_EQ(workers_.calls, c.calls);
  }
}

// A file list holds what git shows a user: tracked and untracked paths, exactly as named,
// never ignored ones; a workspace that is no repository any more fails like the other reads.
TEST_F(Dispatching, FileListsNameEveryPathGitWouldShow) {
  write_file(repo_ / ".gitignore", "*.log\n");
  write_file(repo_ / "build.log", "x");
  write_file(repo_ / "with space.txt", "x");
  write_file(repo_ / "new\nline.txt", "x");
  write_file(repo_ / std::string("latin\xe9.txt"), "x");
  fs::create_directories(repo_ / "sub dir");
  write_file(repo_ / "sub dir" / "deep.txt", "x");
  fs::path gone = work_.path() / "gone";
  fs::create_directories(gone);
  ASSERT_EQ(std::system(("git -C '" + gone.string() + "' init -q").c_str()), 0);
  fs::remove_all(gone / ".git");

  struct Case {
    std::string name;
    fs::path root;
    std::vector<std::string> want;
  };
  const std::string ws = workspace_;
  const std::string gone_ws = workspace::workspace_id(kMachine, gone);
  const std::vector<Case> cases = {
      {"tracked, untracked and odd names; ignored left out",
       repo_,
       {R"(reply {"v":1,"id":"msg_r1_workspace_files_result","to":{"kind":"allUserUis"},"content":{"type":"workspace.files.result","requestId":"r1","workspaceId":")" +
            ws +
            R"(","paths":[".gitignore","latin)" "\xef\xbf\xbd" R"(.txt","new\nline.txt","sub dir/deep.txt","with space.txt","hello.txt"],"truncated":false}})",
        "log [workspace] files listed workspace=" + ws + " count=6 truncated=false request=r1"}},
      {"no repository any more",
       gone,
       {failed("r1", "workspace_files_failed", gone.string() + ": git failed: fatal: not a git repository...")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.registered_workspace_roots = {repo_, gone};
    std::string id = workspace::workspace_id(kMachine, c.root);
    std::string text = inbound(R"({"type":"workspace.files.requested","requestId":"r1","workspaceId":")" + id + "\"}");
    auto seen = said([&](Outbox& out) { return handle_inbound_text(dispatch_, text, out); });
    ASSERT_FALSE(seen.empty());
    seen.erase(seen.begin());  // the received line
    std::vector<::testing::Matcher<std::string>> want;
    for (const auto& w : c.want) want.push_back(Entry(w));
    EXPECT_THAT(seen, ::testing::ElementsAreArray(want));
  }
}

// Every thread record a snapshot sends carries what the thread's running turn shows; the
// other threads go out as the app-server listed them.
TEST_F(Dispatching, ThreadRecordsCarryTheRunningTurnsOverlay) {
  using protocol::AssistantThreadStatus;
  const std::string approval =
      R"({"id":"0","summary":"Run command: ls -la","details":"cwd: /w","decisions":["approve","cancel"]})";
  workers_.overlays[workspace_ + ":thr_list_2"] = codex_app_server::ThreadOverlay{
      AssistantThreadStatus::WaitingForApproval, "turn_1",
      protocol::AssistantThreadApproval{"0", "Run command: ls -la", "cwd: /w",
                                        {protocol::AssistantThreadApprovalDecision::Approve,
                                         protocol::AssistantThreadApprovalDecision::Cancel}}};
  workers_.overlays[workspace_ + ":thr_list_3"] =
      codex_app_server::ThreadOverlay{AssistantThreadStatus::Running, "turn_9", std::nullopt};
  // A turn of another workspace's thread of the same id changes nothing here.
  workers_.overlays["workspace_0000000000000000:thr_list_1"] =
      codex_app_server::ThreadOverlay{AssistantThreadStatus::Running, "turn_x", std::nullopt};

  auto thread_json = [](const std::string& line) {
    auto brace = line.find('{');
    return boost::json::parse(line.substr(brace));
  };
  auto check_list = [&](const boost::json::value& envelope) {
    const auto& threads = envelope.at("content").at("assistantThreads").as_array();
    ASSERT_EQ(threads.size(), 5u);
    const auto& first = threads[0].as_object();
    EXPECT_EQ(first.at("status").as_string(), "idle");
    EXPECT_FALSE(first.contains("activeTurnId"));
    EXPECT_FALSE(first.contains("pendingApproval"));
    const auto& waiting = threads[1].as_object();
    EXPECT_EQ(waiting.at("status").as_string(), "waiting-for-approval");
    EXPECT_EQ(waiting.at("activeTurnId").as_string(), "turn_1");
    EXPECT_EQ(waiting.at("pendingApproval"), boost::json::parse(approval));
    const auto& running = threads[2].as_object();
    EXPECT_EQ(running.at("status").as_string(), "running");
    EXPECT_EQ(running.at("activeTurnId").as_string(), "turn_9");
    EXPECT_FALSE(running.contains("pendingApproval"));
  };

  struct Case {
    std::string name, content, prefix;
  };
  const std::vector<Case> lists = {
      {"machine snapshot", R"({"type":"machine.snapshot.requested","requestId":"r1"})",
       "snapshot {\"v\":1,\"id\":\"msg_" + workspace_ + "_snapshot"},
      {"git refresh",
       R"({"type":"git.refresh.requested","requestId":"r1","workspaceId":")" + workspace_ + "\"}",
       "reply {\"v\":1,\"id\":\"msg_" + workspace_ + "_snapshot"},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.name);
    auto seen = said([&](Outbox& out) { return handle_inbound_text(dispatch_, inbound(c.content), out); });
    auto state = std::find_if(seen.begin(), seen.end(),
                              [&](const std::string& line) { return line.starts_with(c.prefix); });
    ASSERT_NE(state, seen.end());
    check_list(thread_json(*state));
  }

  auto seen = said([&](Outbox& out) {
    return handle_inbound_text(
        dispatch_,
        inbound(R"({"type":"assistant.thread.snapshot.requested","requestId":"r1","workspaceId":")" +
                workspace_ + R"(","provider":"codex","threadId":"thr_list_2"})"),
        out);
  });
  auto reply = std::find_if(seen.begin(), seen.end(),
                            [](const std::string& line) { return line.starts_with("reply "); });
  ASSERT_NE(reply, seen.end());
  auto result = thread_json(*reply);
  const auto& thread = result.at("content").at("thread").as_object();
  EXPECT_EQ(thread.at("status").as_string(), "waiting-for-approval");
  EXPECT_EQ(thread.at("activeTurnId").as_string(), "turn_1");
  EXPECT_EQ(thread.at("pendingApproval"), boost::json::parse(approval));
}

// A thread whose approval waits is in every list, even when the app-server no longer counts
// it among the 5 most recent, or cannot list anything.
TEST_F(Dispatching, AThreadWhoseApprovalWaitsIsAlwaysListed) {
  using protocol::AssistantThreadStatus;
  const std::string approval =
      R"({"id":"0","summary":"Run command: ls -la","details":"cwd: /w","decisions":["approve","cancel"]})";
  workers_.overlays[workspace_ + ":thr_list_7"] = codex_app_server::ThreadOverlay{
      AssistantThreadStatus::WaitingForApproval, "turn_1",
      protocol::AssistantThreadApproval{"0", "Run command: ls -la", "cwd: /w",
                                        {protocol::AssistantThreadApprovalDecision::Approve,
                                         protocol::AssistantThreadApprovalDecision::Cancel}}};
  // Running without an approval: nothing to answer, so it is not added.
  workers_.overlays[workspace_ + ":thr_list_6"] =
      codex_app_server::ThreadOverlay{AssistantThreadStatus::Running, "turn_9", std::nullopt};

  struct Case {
    std::string name;
    bool codex;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"read by id after the 5 most recent", true,
       {"thr_list_1", "thr_list_2", "thr_list_3", "thr_list_4", "thr_list_5", "thr_list_7"}},
      {"no list at all: as the turn knows it", false, {"thr_list_7"}},
  };
  const std::vector<std::string> requests = {
      R"({"type":"machine.snapshot.requested","requestId":"r1"})",
      R"({"type":"git.refresh.requested","requestId":"r1","workspaceId":")" + workspace_ + "\"}"};
  for (const auto& c : cases) {
    use_fake_codex(c.codex);
    for (const auto& request : requests) {
      SCOPED_TRACE(c.name + ": " + request);
      auto seen = said([&](Outbox& out) { return handle_inbound_text(dispatch_, inbound(request), out); });
      auto state = std::find_if(seen.begin(), seen.end(), [&](const std::string& line) {
        return line.find("\"msg_" + workspace_ + "_snapshot") != std::string::npos;
      });
      ASSERT_NE(state, seen.end());
      auto envelope = boost::json::parse(state->substr(state->find('{')));
      const auto& threads = envelope.at("content").at("assistantThreads").as_array();
      std::vector<std::string> ids;
      for (const auto& t : threads) ids.emplace_back(t.at("id").as_string());
      EXPECT_EQ(ids, c.ids);
      if (ids.empty()) continue;
      const auto& waiting = threads.back().as_object();
      EXPECT_EQ(waiting.at("status").as_string(), "waiting-for-approval");
      EXPECT_EQ(waiting.at("activeTurnId").as_string(), "turn_1");
      EXPECT_EQ(waiting.at("pendingApproval"), boost::json::parse(approval));
      if (c.codex) {
        EXPECT_EQ(waiting.at("model").as_string(), "gpt-fake");  // as the app-server read it
      } else {
        EXPECT_EQ(waiting.at("title").as_string(), "Codex thread");
        EXPECT_EQ(waiting.at("updatedAt").as_string(), "unknown");
        EXPECT_FALSE(waiting.contains("model"));
      }
    }
  }
}

TEST_F(Dispatching, AddedWorkspaceIsRegisteredOnce) {
  // Added twice (the second time as a spelling of the same folder): one root, two results.
  const fs::path added = work_.path() / "new";
  for (const std::string& spelling : {added.string(), added.string() + "/"}) {
    SCOPED_TRACE(spelling);
    Result<void, BrokerError> handled;
    said(
        [&](Outbox& out) {
          return handle_inbound_text(
              dispatch_,
              inbound(R"({"type":"workspace.add.requested","requestId":"r1","path":")" + spelling +
                      "\"}"),
              out);
        },
        &handled);
    EXPECT_TRUE(handled);
  }
  EXPECT_EQ(settings_.registered_workspace_roots, (std::vector<fs::path>{repo_, added}));
  EXPECT_EQ(workers_.calls, (std::vector<std::string>{"register new", "register new"}));
}

TEST_F(Dispatching, AnExecJobWithoutAThreadEndsTheDaemon) {
  workers_.exec_thread_fails = true;
  std::string text = inbound(
      R"({"type":"codex.exec.requested","requestId":"r1","workspaceId":"w","prompt":"go","timeoutMs":1})");
  Result<void, BrokerError> handled;
  auto seen = said([&](Outbox& out) { return handle_inbound_text(dispatch_, text, out); }, &handled);
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().message(), "broker IO failed: failed to spawn thread");
  EXPECT_THAT(seen,
              ::testing::ElementsAre(Entry("log [broker] received envelope message=in-1 ..."),
                                     Entry("stderr failed to spawn thread")));
}

TEST_F(Dispatching, FramesThatAreNotEnvelopesAreOnlyLogged) {
  struct Case {
    std::string name;
    ReadResult message;
    std::string want;
  };
  auto frame = [](ReadResult::Kind kind, std::string payload, std::optional<std::uint16_t> code = {},
                  std::string reason = {}) {
    ReadResult r;
    r.kind = kind;
    r.payload = std::move(payload);
    r.close_code = code;
    r.close_reason = std::move(reason);
    return r;
  };
  std::vector<Case> cases = {
      {"not JSON", frame(ReadResult::Kind::Text, "{"),
       "log [broker] ignored invalid message error=..."},
      {"binary", frame(ReadResult::Kind::Binary, "abc"), "log [broker] received binary bytes=3"},
      {"close with a code", frame(ReadResult::Kind::Close, "", 1000, "bye\n"),
       R"(log [broker] close requested machine=machine-1 code=1000 reason="bye\n")"},
      {"close without a code", frame(ReadResult::Kind::Close, ""),
       "log [broker] close requested machine=machine-1 code=none reason=none"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void, BrokerError> handled;
    auto seen =
        said([&](Outbox& out) { return handle_inbound_message(dispatch_, c.message, out); }, &handled);
    EXPECT_TRUE(handled);
    EXPECT_THAT(seen, ::testing::ElementsAre(Entry(c.want)));
  }
  EXPECT_TRUE(workers_.calls.empty());
}

}  // namespace
}  // namespace nolva::uplink::detail
