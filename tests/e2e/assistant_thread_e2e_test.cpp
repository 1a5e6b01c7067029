// Assistant threads through the daemon, with the fake codex app-server first on PATH.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.hpp"
#include "fakes/app_server_scenario.hpp"
#include "fakes/codex_scenario.hpp"

namespace nolva::testing {
namespace {

namespace json = boost::json;
namespace fake = nolva::fakes::app_server;
using ::testing::HasSubstr;
using ::testing::StartsWith;

/// A JSON string's text (anything else serialised), so it compares with std::string.
std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

class AssistantThreads : public DaemonTest {
 protected:
  /// Starts the daemon on one repository, with the fake app-server playing `scenario`.
  void start_in_repo(const std::string& scenario = "plain") {
    environment_[fake::env::kScenario] = scenario;
    environment_[fake::env::kLog] = log_path().string();
    repo_ = make_repo("app");
    workspace_ = workspace_id_of(repo_);
    start({repo_});
    json::value announced;
    ASSERT_TRUE(next_of_type("workspace.state.updated", &announced));
  }
  std::filesystem::path log_path() const { return work_.path() / "app-server.log"; }

  /// Every line the fake app-servers read, parsed, in order.
  std::vector<json::value> app_server_lines() const {
    std::vector<json::value> out;
    std::string text = read_file(log_path());
    for (std::size_t start = 0; start < text.size();) {
      auto lf = text.find('\n', start);
      out.push_back(json::parse(text.substr(start, lf - start)));
      start = lf + 1;
    }
    return out;
  }
  std::vector<json::value> app_server_requests(std::string_view method) const {
    std::vector<json::value> out;
    for (auto& line : app_server_lines()) {
      const auto* object = line.if_object();
      const auto* m = object ? object->if_contains("method") : nullptr;
      if (m && m->is_string() && m->get_string() == method) out.push_back(line);
    }
    return out;
  }

  void request(const std::string& content_json) { send(inbound("ui-1", content_json)); }
  std::string fields(const std::string& request_id, const std::string& rest,
                     const std::string& provider = "codex") const {
    return R"("requestId":")" + request_id + R"(","workspaceId":")" + workspace_ +
           R"(","provider":")" + provider + R"(")" + rest;
  }
  void create(const std::string& request_id, const std::string& extra = "") {
    request(R"({"type":"assistant.thread.create.requested",)" +
            fields(request_id, R"(,"title":"  My title  ","text":"Hello there")" + extra) + "}");
  }
  void approve(const std::string& request_id, const std::string& approval_id,
               const std::string& decision) {
    request(R"({"type":"assistant.thread.approval.requested",)" +
            fields(request_id, R"(,"threadId":"thr_new","approvalId":")" + approval_id +
                                   R"(","decision":")" + decision + R"(")") +
            "}");
  }
  void interrupt(const std::string& request_id) {
    request(R"({"type":"assistant.thread.interrupt.requested",)" +
            fields(request_id, R"(,"threadId":"thr_new")") + "}");
  }

  /// The next `assistant.thread.updated` whose thread satisfies `want`.
  template <class F>
  json::value next_update(F want) {
    for (;;) {
      json::value update;
      if (!next_of_type("assistant.thread.updated", &update)) {
        ADD_FAILURE() << "no such update";
        return {};
      }
      if (want(update.at("content").at("thread").as_object())) return update;
    }
  }
  json::value next_pending_approval() {
    return next_update([](const json::object& t) {
      return t.contains("pendingApproval") && !t.at("pendingApproval").is_null();
    });
  }
  json::value next_finished_turn() {
    return next_update([](const json::object& t) {
      return !t.contains("activeTurnId") && text(t.at("status")) == "idle" && !t.at("items").as_array().empty();
    });
  }
  json::value next_failure() {
    json::value failed;
    EXPECT_TRUE(next_of_type("request.failed", &failed));
    return failed;
  }

  std::filesystem::path repo_;
  std::string workspace_;
};

TEST_F(AssistantThreads, WorkspaceStatesCarryTheFiveMostRecentThreads) {
  environment_[fake::env::kLog] = log_path().string();
  repo_ = make_repo("app");
  start({repo_});
  json::value announced;
  ASSERT_TRUE(next_of_type("workspace.state.updated", &announced));
  auto expect_threads = [&](const json::value& state) {
    const auto& threads = state.at("content").at("assistantThreads").as_array();
    ASSERT_EQ(threads.size(), 5u);
    EXPECT_EQ(text(threads[0].at("id")), "thr_list_1");
    EXPECT_EQ(text(threads[4].at("id")), "thr_list_5");
    EXPECT_EQ(text(threads[0].at("workspaceId")), workspace_id_of(repo_));
    EXPECT_EQ(text(threads[1].at("title")), "Named 2");
  };
  expect_threads(announced);
  ASSERT_TRUE(daemon_->wait_for_stdout(
      "[workspace] publishing snapshot workspace=" + workspace_id_of(repo_) + " bytes="));
  EXPECT_THAT(daemon_->stdout_text(), HasSubstr(" assistantThreads=5\n"));

  send(inbound("s", R"({"type":"machine.snapshot.requested","requestId":"snap-1"})"));
  json::value state;
  ASSERT_TRUE(next_of_type("workspace.state.updated", &state));
  expect_threads(state);
  send(inbound("g", R"({"type":"git.refresh.requested","requestId":"git-1","workspaceId":")" +
                        workspace_id_of(repo_) + R"("})"));
  ASSERT_TRUE(next_of_type("workspace.state.updated", &state));
  expect_threads(state);

  // One app-server child per snapshot, asking for the root's five most recent threads.
  auto lists = app_server_requests("thread/list");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(json::serialize(lists[0].at("params")),
            R"({"cwd":")" + repo_.string() +
                R"(","limit":5,"sortDirection":"desc","sortKey":"recency_at","useStateDbOnly":true})");
  EXPECT_EQ(app_server_requests("initialize").size(), 3u);
}

TEST_F(AssistantThreads, WithoutCodexSnapshotsGoOutWithoutThreads) {
  environment_["PATH"] = "/usr/bin:/bin";
  repo_ = make_repo("app");
  workspace_ = workspace_id_of(repo_);
  start({repo_});
  json::value announced;
  ASSERT_TRUE(next_of_type("workspace.state.updated", &announced));
  EXPECT_TRUE(announced.at("content").at("assistantThreads").as_array().empty());
  ASSERT_TRUE(daemon_->wait_for_stdout(
      "[codex-app-server] thread snapshot unavailable error=failed to start Codex app-server: "));

  request(R"({"type":"assistant.thread.snapshot.requested",)" +
          fields("snap-1", R"(,"threadId":"thr_list_1")") + "}");
  auto failed = next_failure();
  EXPECT_EQ(text(failed.at("content").at("code")), "assistant_thread_snapshot_failed");
  EXPECT_THAT(std::string(failed.at("content").at("message").as_string()),
              StartsWith("failed to start Codex app-server: "));

  create("c-1");
  failed = next_failure();
  EXPECT_EQ(text(failed.at("content").at("code")), "assistant_thread_create_failed");
  EXPECT_THAT(std::string(failed.at("content").at("message").as_string()),
              StartsWith("failed to start Codex app-server: "));
}

TEST_F(AssistantThreads, ThreadSnapshots) {
  start_in_repo();
  struct Case {
    std::string name, thread, workspace, provider;
    std::string code, message;  // empty: a snapshot result
  };
  const std::string other_workspace = "workspace_0000000000000000";
  const std::vector<Case> cases = {
      {"among the five most recent", "thr_list_2", workspace_, "codex", "", ""},
      {"older than the five most recent", "thr_list_6", workspace_, "codex",
       "assistant_thread_not_found", "assistant thread was not found"},
      {"unknown workspace", "thr_list_2", other_workspace, "codex", "unknown_workspace",
       "workspace is not registered on this daemon"},
      {"another provider, checked first", "thr_list_2", other_workspace, "claude",
       "unsupported_assistant_provider", "only Codex thread snapshots are supported"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request_id = "snap-" + std::to_string(++n);
    request(R"({"type":"assistant.thread.snapshot.requested","requestId":")" + request_id +
            R"(","workspaceId":")" + c.workspace + R"(","provider":")" + c.provider +
            R"(","threadId":")" + c.thread + R"(","itemLimit":3})");
    json::value reply;
    ASSERT_TRUE(next_message(&reply));
    const auto& content = reply.at("content").as_object();
    if (c.code.empty()) {
      EXPECT_EQ(text(reply.at("id")), "msg_" + request_id + "_assistant_thread_snapshot");
      EXPECT_EQ(text(content.at("type")), "assistant.thread.snapshot.result");
      EXPECT_EQ(text(content.at("requestId")), request_id);
      EXPECT_EQ(text(content.at("workspaceId")), workspace_);
      EXPECT_EQ(text(content.at("thread").at("id")), c.thread);
      EXPECT_EQ(content.at("hasMoreBefore"), json::value(false));
      EXPECT_FALSE(content.contains("oldestItemCursor"));
      EXPECT_TRUE(daemon_->wait_for_stdout("[assistant-thread] snapshot published workspace=" +
                                           workspace_ + " thread=" + c.thread +
                                           " request=" + request_id + "\n"));
    } else {
      EXPECT_EQ(text(reply.at("id")), "msg_" + request_id + "_failed");
      EXPECT_EQ(text(content.at("type")), "request.failed");
      EXPECT_EQ(text(content.at("code")), c.code);
      EXPECT_EQ(text(content.at("message")), c.message);
    }
  }
}

TEST_F(AssistantThreads, OtherProvidersAreRefusedBeforeTheRunner) {
  start_in_repo();
  struct Case {
    std::string type, rest, message;
  };
  const std::vector<Case> cases = {
      {"assistant.thread.create.requested", R"(,"title":"t","text":"x")",
       "only Codex thread creation is supported"},
      {"assistant.thread.message.requested", R"(,"threadId":"thr_1","text":"x")",
       "only Codex thread messages are supported"},
      {"assistant.thread.approval.requested",
       R"(,"threadId":"thr_1","approvalId":"0","decision":"approve")",
       "only Codex thread approvals are supported"},
      {"assistant.thread.interrupt.requested", R"(,"threadId":"thr_1")",
       "only Codex thread interruption is supported"},
  };
  for (const auto& provider : {"claude", "opencode"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.type + " " + provider);
      request(R"({"type":")" + c.type + R"(",)" + fields("r", c.rest, provider) + "}");
      json::value reply;
      ASSERT_TRUE(next_message(&reply));
      EXPECT_EQ(text(reply.at("content").at("code")), "unsupported_assistant_provider");
      EXPECT_EQ(text(reply.at("content").at("message")), c.message);
    }
  }
  // Only the announcement's snapshot ever started an app-server.
  EXPECT_EQ(app_server_requests("initialize").size(), 1u);
}

TEST_F(AssistantThreads, CreateAnswersBeforeAnyUpdateThenFollowsTheTurn) {
  start_in_repo();
  create("c-1", R"(,"model":" gpt-x ")");
  json::value first;
  ASSERT_TRUE(next_message(&first));
  EXPECT_EQ(text(first.at("id")), "msg_c-1_assistant_thread_create_result");
  const auto& content = first.at("content");
  EXPECT_EQ(text(content.at("type")), "assistant.thread.create.result");
  EXPECT_EQ(text(content.at("requestId")), "c-1");
  EXPECT_EQ(text(content.at("workspaceId")), workspace_);
  EXPECT_EQ(text(content.at("thread").at("id")), fake::kNewThreadId);
  EXPECT_EQ(text(content.at("thread").at("title")), "My title");

  auto done = next_finished_turn();
  EXPECT_THAT(std::string(done.at("id").as_string()),
              StartsWith("msg_assistant_thread_updated_thr_new_"));
  const auto& items = done.at("content").at("thread").at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(text(items[0].at("text")), "Hello there");
  EXPECT_EQ(text(items[1].at("text")), "Hello from the fake");

  auto starts = app_server_requests("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(json::serialize(starts[0]),
            R"({"id":"nolva_thread_start_2","method":"thread/start","params":{"cwd":")" +
                repo_.string() + R"(","model":" gpt-x "}})");
  auto names = app_server_requests("thread/name/set");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(text(names[0].at("params").at("name")), "My title");
  EXPECT_EQ(app_server_requests("turn/start").size(), 1u);
}

struct ApprovalCase {
  std::string name, scenario, approval_id;
  enum class Answer { Approve, Cancel, Interrupt } answer;
  std::string reply;  // what the app-server receives
  bool interrupts;    // a turn/interrupt follows the reply
  std::string summary, details;  // what the card says
};

const std::string kCommandDetails = "cwd: /w";
const std::string kFileChangeDetails(fake::kFileChangesDetails);
const std::string kPermissionDetails =
    "cwd: /w\nNetwork access\nRead access to /w/docs\nWrite access to /w/src\n"
    "Write access to /w/tests";
using Answer = ApprovalCase::Answer;

class Approvals : public AssistantThreads,
                  public ::testing::WithParamInterface<ApprovalCase> {};

TEST_P(Approvals, ReachTheAppServerAndEndTheWait) {
  const ApprovalCase& c = GetParam();
  start_in_repo(c.scenario);
  create("c-1");
  auto shown = next_pending_approval();
  const auto& thread = shown.at("content").at("thread");
  EXPECT_EQ(text(thread.at("status")), "waiting-for-approval");
  EXPECT_EQ(text(thread.at("pendingApproval").at("id")), c.approval_id);
  EXPECT_EQ(text(thread.at("pendingApproval").at("summary")), c.summary);
  EXPECT_EQ(text(thread.at("pendingApproval").at("details")), c.details);

  if (c.answer == Answer::Interrupt) {
    interrupt("i-1");
  } else {
    // A decision for another approval is refused and leaves this one waiting.
    approve("a-0", "999", "approve");
    auto refused = next_failure();
    EXPECT_EQ(text(refused.at("content").at("requestId")), "a-0");
    EXPECT_EQ(text(refused.at("content").at("code")), "assistant_thread_approval_not_found");
    approve("a-1", c.approval_id, c.answer == Answer::Approve ? "approve" : "cancel");
  }
  next_finished_turn();
  std::vector<std::string> lines;
  for (const auto& line : app_server_lines()) lines.push_back(json::serialize(line));
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.reply), lines.end());
  EXPECT_EQ(app_server_requests("turn/interrupt").size(), c.interrupts ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Approvals,
    ::testing::Values(
        ApprovalCase{"CommandApproved", "approval_command", "0", Answer::Approve,
                     R"({"id":0,"result":{"decision":"accept"}})", false, "Run command: ls -la",
                     kCommandDetails},
        ApprovalCase{"CommandCancelled", "approval_command", "0", Answer::Cancel,
                     R"({"id":0,"result":{"decision":"cancel"}})", false, "Run command: ls -la",
                     kCommandDetails},
        ApprovalCase{"InterruptDuringAnApproval", "approval_command", "0", Answer::Interrupt,
                     R"({"id":0,"result":{"decision":"cancel"}})", false, "Run command: ls -la",
                     kCommandDetails},
        ApprovalCase{"FileChangeApproved", "approval_file", "4", Answer::Approve,
                     R"({"id":4,"result":{"decision":"accept"}})", false,
                     "Allow file changes under /w/src", "needs to write"},
        ApprovalCase{"FileChangesOfAnAnnouncedItem", "approval_file_changes", "5",
                     Answer::Approve, R"({"id":5,"result":{"decision":"accept"}})", false,
                     "Codex wants to change files", kFileChangeDetails},
        ApprovalCase{"PermissionsApproved", "approval_permissions", "12", Answer::Approve,
                     R"({"id":12,"result":{"permissions":{"network":{"enabled":true}},"scope":"turn"}})",
                     false, "needs the network", "cwd: /w\nNetwork access"},
        ApprovalCase{"PermissionsCancelled", "approval_permissions", "12", Answer::Cancel,
                     R"({"id":12,"result":{"permissions":{},"scope":"turn"}})", true,
                     "needs the network", "cwd: /w\nNetwork access"},
        ApprovalCase{"PermissionsWithPaths", "approval_permission_grants", "13", Answer::Approve,
                     R"({"id":13,"result":{"permissions":{"fileSystem":{"read":["/w/docs"],"write":["/w/src","/w/tests"]},"network":{"enabled":true}},"scope":"turn"}})",
                     false, "needs the network and the project", kPermissionDetails}),
    [](const ::testing::TestParamInfo<ApprovalCase>& info) { return info.param.name; });

// A console that connects while an approval waits must be able to answer it: every thread
// record carries the running turn's overlay, and none offers the approval once it is answered.
TEST_F(AssistantThreads, SnapshotsOfferTheWaitingApprovalUntilItIsAnswered) {
  // The fake's children keep their threads on disk, so a snapshot's fresh child lists thr_new.
  environment_[fake::env::kThreadsFile] = (work_.path() / "threads.json").string();
  start_in_repo("approval_file_changes");
  create("c-1");
  auto shown = next_pending_approval();
  const json::value offered = shown.at("content").at("thread").at("pendingApproval");

  auto listed_thread = [&]() -> json::object {
    send(inbound("s", R"({"type":"machine.snapshot.requested","requestId":"snap"})"));
    json::value state;
    EXPECT_TRUE(next_of_type("workspace.state.updated", &state));
    for (const auto& thread : state.at("content").at("assistantThreads").as_array())
      if (text(thread.at("id")) == fake::kNewThreadId) return thread.as_object();
    ADD_FAILURE() << "thr_new is not listed";
    return {};
  };
  auto snapshot_thread = [&]() -> json::object {
    request(R"({"type":"assistant.thread.snapshot.requested",)" +
            fields("t", R"(,"threadId":"thr_new")") + "}");
    json::value result;
    EXPECT_TRUE(next_of_type("assistant.thread.snapshot.result", &result));
    return result.at("content").at("thread").as_object();
  };

  for (const auto& [name, thread] :
       {std::pair{"machine snapshot", listed_thread()}, {"thread snapshot", snapshot_thread()}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text(thread.at("status")), "waiting-for-approval");
    EXPECT_EQ(text(thread.at("activeTurnId")), fake::kTurnId);
    ASSERT_TRUE(thread.contains("pendingApproval"));
    EXPECT_EQ(thread.at("pendingApproval"), offered);
  }
  // The thread's own file-change item says what it changes.
  bool listed_item = false;
  const json::object read = snapshot_thread();
  for (const auto& item : read.at("items").as_array())
    listed_item |= text(item.at("text")) == "File changes: a.txt (add), src/b.rs (update)";
  EXPECT_TRUE(listed_item);

  approve("a-1", "5", "approve");
  next_finished_turn();
  for (const auto& [name, thread] :
       {std::pair{"machine snapshot", listed_thread()}, {"thread snapshot", snapshot_thread()}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text(thread.at("status")), "idle");
    EXPECT_FALSE(thread.contains("activeTurnId"));
    EXPECT_FALSE(thread.contains("pendingApproval"));
  }
}

TEST_F(AssistantThreads, ApprovalOrInterruptWithoutARunningTurn) {
  start_in_repo();
  approve("a-1", "0", "approve");
  auto failed = next_failure();
  EXPECT_EQ(text(failed.at("id")), "msg_a-1_failed");
  EXPECT_EQ(text(failed.at("content").at("code")), "assistant_thread_not_running");
  EXPECT_EQ(text(failed.at("content").at("message")), "assistant thread is not running on this daemon");
  interrupt("i-1");
  failed = next_failure();
  EXPECT_EQ(text(failed.at("id")), "msg_i-1_failed");
  EXPECT_EQ(text(failed.at("content").at("message")), "assistant thread is not running on this daemon");
}

TEST_F(AssistantThreads, AnAppServerThatExitsMidTurnFailsTheMessage) {
  start_in_repo("exit_mid_turn");
  create("c-1");
  json::value created;
  ASSERT_TRUE(next_of_type("assistant.thread.create.result", &created));
  auto failed = next_failure();
  EXPECT_EQ(text(failed.at("content").at("requestId")), "c-1");
  EXPECT_EQ(text(failed.at("content").at("code")), "assistant_thread_message_failed");
  // The daemon goes on serving.
  send(inbound("s", R"({"type":"machine.snapshot.requested","requestId":"after"})"));
  json::value finished;
  ASSERT_TRUE(next_of_type("machine.snapshot.finished", &finished));
}

TEST_F(AssistantThreads, AddedWorkspacesAcceptThreadsAndShowTheirs) {
  start_in_repo();
  auto second = make_repo("second");
  send(inbound("w", R"({"type":"workspace.add.requested","requestId":"add-1","path":")" +
                        second.string() + R"("})"));
  json::value added, state;
  ASSERT_TRUE(next_of_type("workspace.add.result", &added));
  ASSERT_TRUE(next_of_type("workspace.state.updated", &state));
  EXPECT_EQ(text(state.at("content").at("workspaceId")), workspace_id_of(second));
  EXPECT_EQ(state.at("content").at("assistantThreads").as_array().size(), 5u);

  workspace_ = workspace_id_of(second);
  create("c-2");
  json::value created;
  ASSERT_TRUE(next_of_type("assistant.thread.create.result", &created));
  EXPECT_EQ(text(created.at("content").at("workspaceId")), workspace_);
}

}  // namespace
}  // namespace nolva::testing
