#include <gtest/gtest.h>

#include <atomic>

#include "support/thread_fault.hpp"
#include "support.hpp"
#include "workspace/workspace.hpp"

namespace nolva::codex_app_server {
namespace {

namespace json = boost::json;
using protocol::AssistantThreadApprovalDecision;
using testing::FakeAppServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kMachine = "machine-1";
const std::filesystem::path kRoot = "/w/project";

/// A clock the test moves by hand; it starts well past the steady clock's epoch.
class ManualClock {
 public:
  Clock::time_point now() const { return Clock::time_point(1h) + Clock::duration(offset_.load()); }
  void advance(Clock::duration d) { offset_ += d.count(); }

 private:
  std::atomic<Clock::rep> offset_{0};
};

/// A runner wired to a fake app-server, with the loop's side of the event channel.
class RunnerTest : public ::testing::Test {
 protected:
  void start(std::string scenario, TurnTiming timing = {}) {
    fake_.emplace(std::move(scenario));
    start_with(fake_->command(), std::move(timing));
  }
  void start_with(AppServerCommand command, TurnTiming timing = {}) {
    if (!timing_set_) timing.now = [this] { return clock_.now(); };
    auto [sender, receiver] = platform::Channel<CodexThreadEvent>::make();
    events_ = std::move(receiver);
    runner_.emplace(std::string(kMachine), std::vector<std::filesystem::path>{kRoot},
                    std::move(sender), RunnerOptions{std::move(command), std::move(timing)});
  }
  /// Every call moves the clock on by a second, so no progress notification is throttled.
  TurnTiming fast_clock() {
    timing_set_ = true;
    TurnTiming timing;
    timing.turn_timeout = std::chrono::hours(1000000);
    timing.now = [this] {
      clock_.advance(1s);
      return clock_.now();
    };
    return timing;
  }

  void TearDown() override {
    if (runner_) finish();
  }

  /// The next event, waiting with a generous deadline.
  CodexThreadEvent next() {
    auto taken = events_.recv_for(30s);
    if (!taken) {
      ADD_FAILURE() << "no event";
      return CodexThreadEvent{CodexThreadEvent::Failed{"", "none", "no event"}};
    }
    seen_.push_back(*taken);
    return std::move(*taken);
  }
  /// Events until one satisfies `want`, which is returned.
  template <class F>
  CodexThreadEvent next_until(F want) {
    for (int n = 0; n < 100; ++n) {
      CodexThreadEvent e = next();
      if (want(e) || (std::holds_alternative<CodexThreadEvent::Failed>(e.body) &&
                      std::get<CodexThreadEvent::Failed>(e.body).code == "none"))
        return e;
    }
    ADD_FAILURE() << "the awaited event never came";
    return {};
  }
  CodexThreadEvent::Updated next_approval() {
    auto e = next_until([](const CodexThreadEvent& e) {
      auto* u = std::get_if<CodexThreadEvent::Updated>(&e.body);
      return u && u->thread.pending_approval;
    });
    auto* u = std::get_if<CodexThreadEvent::Updated>(&e.body);
    return u ? *u : CodexThreadEvent::Updated{};
  }
  CodexThreadEvent::Updated next_active() {
    auto e = next_until([](const CodexThreadEvent& e) {
      auto* u = std::get_if<CodexThreadEvent::Updated>(&e.body);
      return u && u->thread.active_turn_id;
    });
    auto* u = std::get_if<CodexThreadEvent::Updated>(&e.body);
    return u ? *u : CodexThreadEvent::Updated{};
  }

  /// Drops the runner and takes every event until the last worker has dropped its sender:
  /// only then are all workers, their children and their readers gone.
  std::vector<CodexThreadEvent> finish() {
    runner_.reset();
    std::vector<CodexThreadEvent> rest;
    auto deadline = Clock::now() + 60s;
    for (;;) {
      auto taken = events_.recv_for(1s);
      if (taken.status == platform::Channel<CodexThreadEvent>::Status::Disconnected) break;
      if (taken) {
        seen_.push_back(*taken);
        rest.push_back(std::move(*taken));
      }
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "a worker never ended";
        break;
      }
    }
    return rest;
  }

  void send(CodexThreadCommand command) { runner_->handle_command(std::move(command)); }
  std::string workspace() const { return workspace::workspace_id(kMachine, kRoot); }
  command::Create create(std::string request = "req-1") const {
    return {request, workspace(), "  My title  ", "  Hello there \n", std::nullopt};
  }
  command::Approval approval(std::string request, std::string thread, std::string id,
                             AssistantThreadApprovalDecision decision) const {
    return {std::move(request), workspace(), std::move(thread), std::move(id), decision};
  }

  std::vector<const CodexThreadEvent::Failed*> failures() const {
    std::vector<const CodexThreadEvent::Failed*> out;
    for (const auto& e : seen_)
      if (auto* f = std::get_if<CodexThreadEvent::Failed>(&e.body)) out.push_back(f);
    return out;
  }
  std::vector<const CodexThreadEvent::Updated*> updates() const {
    std::vector<const CodexThreadEvent::Updated*> out;
    for (const auto& e : seen_)
      if (auto* u = std::get_if<CodexThreadEvent::Updated>(&e.body)) out.push_back(u);
    return out;
  }

  std::optional<FakeAppServer> fake_;
  ManualClock clock_;
  bool timing_set_ = false;
  platform::Channel<CodexThreadEvent>::Receiver events_;
  std::optional<CodexThreadRunner> runner_;
  std::vector<CodexThreadEvent> seen_;
};

TEST_F(RunnerTest, RefusalsOnTheCallersThread) {
  struct Case {
    std::string_view name;
    CodexThreadCommand command;
    std::string code, message;
  };
  std::string ws = workspace();
  const Case cases[] = {
      {"unknown workspace comes first", command::Create{"r", "ws-x", "  ", "", std::nullopt},
       "workspace_not_found", "workspace ws-x is not registered on this machine"},
      {"blank title", command::Create{"r", ws, "   ", "text", std::nullopt},
       "empty_assistant_thread_title", "assistant thread title is required"},
      {"blank first message", command::Create{"r", ws, "Title", "\n", std::nullopt},
       "empty_assistant_thread_message", "assistant thread first message text is required"},
      {"blank message", command::Message{"r", ws, "thr", " \t"}, "empty_assistant_thread_message",
       "assistant thread message text is required"},
      {"message, unknown workspace", command::Message{"r", "ws-x", "thr", "hi"},
       "workspace_not_found", "workspace ws-x is not registered on this machine"},
      {"approval, no turn", approval("r", "thr", "0", AssistantThreadApprovalDecision::Approve),
       "assistant_thread_not_running", "assistant thread is not running on this daemon"},
      {"interrupt, no turn", command::Interrupt{"r", ws, "thr"}, "assistant_thread_not_running",
       "assistant thread is not running on this daemon"},
      {"interrupt, unknown workspace", command::Interrupt{"r", "ws-x", "thr"},
       "workspace_not_found", "workspace ws-x is not registered on this machine"},
  };
  start("plain");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.command);
    // Answered before handle_command returns.
    auto taken = events_.try_recv();
    ASSERT_TRUE(taken);
    auto* failed = std::get_if<CodexThreadEvent::Failed>(&(*taken).body);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->request_id, "r");
    EXPECT_EQ(failed->code, c.code);
    EXPECT_EQ(failed->message, c.message);
  }
  EXPECT_TRUE(finish().empty());
  EXPECT_FALSE(fake_->has_log());
}

TEST_F(RunnerTest, CreateAnswersThenRunsTheFirstTurn) {
  start("plain");
  send(create());
  auto events = finish();
  ASSERT_FALSE(events.empty());
  auto* created = std::get_if<CodexThreadEvent::Created>(&events[0].body);
  ASSERT_TRUE(created) << "the create result comes before any update";
  EXPECT_EQ(created->request_id, "req-1");
  EXPECT_EQ(created->workspace_id, workspace());
  EXPECT_EQ(created->thread.id, fakes::app_server::kNewThreadId);
  EXPECT_EQ(created->thread.workspace_id, workspace());
  EXPECT_EQ(events[0].into_envelope().id, "msg_req-1_assistant_thread_create_result");
  EXPECT_TRUE(failures().empty());

  // Frozen clock: the two publications of the turn's start, the first progress
  // notification, and the completion.
  auto published = updates();
  ASSERT_EQ(published.size(), 4u);
  EXPECT_FALSE(published[0]->thread.active_turn_id);
  EXPECT_EQ(published[1]->thread.active_turn_id, "turn_1");
  EXPECT_EQ(published[2]->thread.active_turn_id, "turn_1");
  EXPECT_FALSE(published[3]->thread.active_turn_id);
  EXPECT_EQ(published[3]->thread.status, protocol::AssistantThreadStatus::Idle);
  ASSERT_EQ(published[3]->thread.items.size(), 2u);
  EXPECT_EQ(published[3]->thread.items[0].text, "Hello there");
  EXPECT_EQ(published[3]->thread.items[1].text, "Hello from the fake");

  auto lines = fake_->lines();
  std::vector<std::string> ids;
  for (const auto& m : fake_->messages())
    if (m.as_object().contains("method")) ids.push_back(std::string(m.at("id").as_string()));
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "nolva_initialize_1", "nolva_thread_start_2", "nolva_thread_name_set_3",
                     "nolva_thread_read_4",  // create's child, then the turn's
                     "nolva_initialize_1", "nolva_thread_resume_2", "nolva_thread_read_3",
                     "nolva_turn_start_4", "nolva_thread_read_5", "nolva_thread_read_6",
                     "nolva_thread_read_7"}));
  EXPECT_EQ(
      lines[1],
      R"({"id":"nolva_thread_start_2","method":"thread/start","params":{"cwd":"/w/project"}})");
  EXPECT_EQ(
      lines[2],
      R"({"id":"nolva_thread_name_set_3","method":"thread/name/set","params":{"name":"My title","threadId":"thr_new"}})");
  EXPECT_EQ(
      lines[5],
      R"({"id":"nolva_thread_resume_2","method":"thread/resume","params":{"cwd":"/w/project","threadId":"thr_new"}})");
  EXPECT_EQ(
      lines[7],
      R"({"id":"nolva_turn_start_4","method":"turn/start","params":{"input":[{"text":"Hello there","text_elements":[],"type":"text"}],"threadId":"thr_new"}})");
  EXPECT_EQ(fake_->pids("app-server").size(), 2u);
}

TEST_F(RunnerTest, ModelIsSentOnlyWhenNotBlankAndUntrimmed) {
  struct Case {
    std::string_view name;
    std::optional<std::string> model;
    std::optional<std::string> sent;
  };
  const Case cases[] = {{"absent", std::nullopt, std::nullopt},
                        {"blank", "  ", std::nullopt},
                        {"padded", " gpt ", " gpt "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("create_fails");
    auto command = create();
    command.model = c.model;
    send(command);
    finish();
    auto starts = fake_->requests("thread/start");
    ASSERT_EQ(starts.size(), 1u);
    const auto& params = starts[0].at("params").as_object();
    EXPECT_EQ(params.contains("model"), c.sent.has_value());
    if (c.sent) {
      EXPECT_EQ(params.at("model"), json::value(*c.sent));
    }
  }
}

TEST_F(RunnerTest, EveryProgressNotificationForThisThreadPublishesWhenTheClockAllows) {
  start("plain", fast_clock());
  send(create());
  finish();
  EXPECT_TRUE(failures().empty());
  // 2 at the start, 7 progress notifications for this thread (none of the others), completion.
  EXPECT_EQ(updates().size(), 10u);
}

TEST_F(RunnerTest, MessageRunsATurnOnAnExistingThread) {
  start("plain");
  send(command::Message{"req-2", workspace(), "thr_7", "  next  "});
  finish();
  EXPECT_TRUE(failures().empty());
  for (const auto& e : seen_)
    EXPECT_FALSE(std::holds_alternative<CodexThreadEvent::Created>(e.body));
  auto resumes = fake_->requests("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].at("params").at("threadId"), "thr_7");
  EXPECT_EQ(fake_->requests("turn/start")[0].at("params").at("input").at(0).at("text"), "next");
  EXPECT_FALSE(updates().empty());
  EXPECT_EQ(updates().back()->thread.id, "thr_7");
}

TEST_F(RunnerTest, Approvals) {
  using D = AssistantThreadApprovalDecision;
  enum class Answer { Approve, Cancel, Interrupt };
  struct Case {
    std::string_view name, scenario;
    Answer answer;
    std::string id, summary;
    std::optional<std::string> details;
    std::string reply;
    bool interrupts;
  };
  const Case cases[] = {
      {"command approved", "approval_command", Answer::Approve, "0", "Run command: ls -la",
       "cwd: /w", R"({"id":0,"result":{"decision":"accept"}})", false},
      {"command cancelled", "approval_command", Answer::Cancel, "0", "Run command: ls -la",
       "cwd: /w", R"({"id":0,"result":{"decision":"cancel"}})", false},
      {"command interrupted", "approval_command", Answer::Interrupt, "0", "Run command: ls -la",
       "cwd: /w", R"({"id":0,"result":{"decision":"cancel"}})", false},
      {"file change approved", "approval_file", Answer::Approve, "4",
       "Allow file changes under /w/src", "needs to write",
       R"({"id":4,"result":{"decision":"accept"}})", false},
      {"permissions approved", "approval_permissions", Answer::Approve, "12", "needs the network",
       "cwd: /w\nNetwork access",
       R"({"id":12,"result":{"permissions":{"network":{"enabled":true}},"scope":"turn"}})", false},
      {"permissions cancelled", "approval_permissions", Answer::Cancel, "12", "needs the network",
       "cwd: /w\nNetwork access", R"({"id":12,"result":{"permissions":{},"scope":"turn"}})", true},
      {"permissions interrupted", "approval_permissions", Answer::Interrupt, "12",
       "needs the network", "cwd: /w\nNetwork access",
       R"({"id":12,"result":{"permissions":{},"scope":"turn"}})", true},
      {"file changes announced by their item", "approval_file_changes", Answer::Approve, "5",
       "Codex wants to change files", std::string(fakes::app_server::kFileChangesDetails),
       R"({"id":5,"result":{"decision":"accept"}})", false},
      {"permissions with paths", "approval_permission_grants", Answer::Approve, "13",
       "needs the network and the project",
       "cwd: /w\nNetwork access\nRead access to /w/docs\nWrite access to /w/src\n"
       "Write access to /w/tests",
       R"({"id":13,"result":{"permissions":{"fileSystem":{"read":["/w/docs"],"write":["/w/src","/w/tests"]},"network":{"enabled":true}},"scope":"turn"}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    start(std::string(c.scenario));
    send(create());
    auto shown = next_approval();
    EXPECT_EQ(shown.thread.status, protocol::AssistantThreadStatus::WaitingForApproval);
    EXPECT_EQ(shown.thread.active_turn_id, "turn_1");
    // On top of the last record published: the turn's child read the thread (the fake gives
    // it no name there, so the title comes from the preview).
    EXPECT_EQ(shown.thread.title, "Hello there");
    ASSERT_FALSE(shown.thread.items.empty());
    ASSERT_TRUE(shown.thread.pending_approval);
    const auto& pending = *shown.thread.pending_approval;
    EXPECT_EQ(pending.id, c.id);
    EXPECT_EQ(pending.summary, c.summary);
    EXPECT_EQ(pending.details, c.details);
    EXPECT_EQ(pending.decisions, (std::vector<D>{D::Approve, D::Cancel}));

    if (c.answer == Answer::Interrupt)
      send(command::Interrupt{"req-int", workspace(), "thr_new"});
    else
      send(approval("req-app", "thr_new", c.id,
                    c.answer == Answer::Approve ? D::Approve : D::Cancel));
    finish();
    EXPECT_TRUE(failures().empty());
    EXPECT_FALSE(updates().back()->thread.active_turn_id);  // completed

    auto lines = fake_->lines();
    auto reply = std::find(lines.begin(), lines.end(), c.reply);
    ASSERT_NE(reply, lines.end());
    auto interrupts = fake_->requests("turn/interrupt");
    EXPECT_EQ(interrupts.size(), c.interrupts ? 1u : 0u);
    if (c.interrupts) {
      EXPECT_EQ(
          *std::next(reply),
          R"({"id":"nolva_turn_interrupt_7","method":"turn/interrupt","params":{"threadId":"thr_new","turnId":"turn_1"}})");
    }
  }
}

TEST_F(RunnerTest, ADecisionForAnotherApprovalKeepsItWaiting) {
  using D = AssistantThreadApprovalDecision;
  start("approval_command");
  send(create());
  next_approval();
  send(approval("req-wrong", "thr_new", "99", D::Approve));
  auto refused = next_until([](const CodexThreadEvent& e) {
    return std::holds_alternative<CodexThreadEvent::Failed>(e.body);
  });
  auto* failed = std::get_if<CodexThreadEvent::Failed>(&refused.body);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->request_id, "req-wrong");
  EXPECT_EQ(failed->code, "assistant_thread_approval_not_found");
  EXPECT_EQ(failed->message, "approval is no longer pending for this thread");
  send(approval("req-right", "thr_new", "0", D::Approve));
  finish();
  EXPECT_EQ(failures().size(), 1u);
  auto lines = fake_->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":0,"result":{"decision":"accept"}})"),
            lines.end());
}

TEST_F(RunnerTest, TheRunningTurnShowsItsOverlayUntilItEnds) {
  using D = AssistantThreadApprovalDecision;
  using protocol::AssistantThreadStatus;
  start("approval_command");
  auto overlay = [&] { return runner_->thread_overlay(workspace(), "thr_new"); };
  EXPECT_FALSE(overlay());
  send(create());
  auto shown = next_approval();
  // What the live update showed, for any record sent while the approval waits.
  const ThreadOverlay waiting{AssistantThreadStatus::WaitingForApproval, "turn_1",
                              shown.thread.pending_approval};
  EXPECT_EQ(overlay(), waiting);
  EXPECT_FALSE(runner_->thread_overlay(workspace(), "thr_other"));
  EXPECT_FALSE(runner_->thread_overlay("workspace_other", "thr_new"));
  // A decision for another approval leaves this one offered.
  send(approval("req-wrong", "thr_new", "99", D::Approve));
  EXPECT_EQ(overlay(), waiting);
  // (That the answer ends the offer at once is ADecisionHandedToTheTurnEndsTheOfferAtOnce.)
  send(approval("req-right", "thr_new", "0", D::Approve));
  // The turn's last update goes out once nothing is shown on top any more.
  next_until([](const CodexThreadEvent& e) {
    auto* u = std::get_if<CodexThreadEvent::Updated>(&e.body);
    return u && !u->thread.active_turn_id;
  });
  EXPECT_FALSE(overlay());
  finish();
}

// From the moment a decision (or an interrupt) is handed to the turn, no record offers the
// approval again, however late the turn reads it: this turn is registered by hand and its
// commands are never read.
TEST_F(RunnerTest, ADecisionHandedToTheTurnEndsTheOfferAtOnce) {
  using D = AssistantThreadApprovalDecision;
  using protocol::AssistantThreadStatus;
  const ThreadOverlay waiting{
      AssistantThreadStatus::WaitingForApproval, "turn_1",
      protocol::AssistantThreadApproval{"7", "Run command: ls", std::nullopt, {D::Approve, D::Cancel}}};
  const ThreadOverlay running{AssistantThreadStatus::Running, "turn_1", std::nullopt};
  struct Case {
    std::string name;
    CodexThreadCommand command;
    ThreadOverlay shown;  // by every record from then on
  };
  const Case cases[] = {
      {"its approval approved", approval("req-app", "thr_hand", "7", D::Approve), running},
      {"its approval cancelled", approval("req-app", "thr_hand", "7", D::Cancel), running},
      {"an interrupt", command::Interrupt{"req-int", workspace(), "thr_hand"}, running},
      {"a decision for another approval", approval("req-app", "thr_hand", "8", D::Approve),
       waiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(AppServerCommand{});
    auto [sender, commands] = platform::Channel<ActiveTurnCommand>::make();
    ActiveTurns& turns = runner_->active_turns();
    auto ticket = turns.register_turn(workspace(), "thr_hand", std::move(sender));
    turns.show(workspace(), "thr_hand", ticket, waiting);
    send(c.command);
    EXPECT_TRUE(commands.try_recv());  // handed over, never read by a turn
    EXPECT_EQ(runner_->thread_overlay(workspace(), "thr_hand"), c.shown);
    EXPECT_EQ(runner_->waiting_turns(workspace()).size(), c.shown.pending_approval ? 1u : 0u);
    turns.unregister_turn(workspace(), "thr_hand", ticket);
    finish();
  }
}

TEST_F(RunnerTest, AFailedTurnLeavesNoOverlay) {
  start("exit_mid_turn");
  send(create());
  next_until([](const CodexThreadEvent& e) {
    return std::holds_alternative<CodexThreadEvent::Failed>(e.body);
  });
  EXPECT_TRUE(testing::wait_until([&] { return !runner_->thread_overlay(workspace(), "thr_new"); }));
  finish();
}

TEST(ActiveTurns, OnlyTheRegisteredTurnChangesItsOverlay) {
  using protocol::AssistantThreadStatus;
  ActiveTurns turns;
  auto [sender, commands] = platform::Channel<ActiveTurnCommand>::make();
  auto old_ticket = turns.register_turn("ws", "thr", sender);
  auto ticket = turns.register_turn("ws", "thr", std::move(sender));
  EXPECT_FALSE(turns.overlay("ws", "thr"));
  const ThreadOverlay waiting{AssistantThreadStatus::WaitingForApproval, "turn_2",
                              protocol::AssistantThreadApproval{"7", "Run command: ls", {}, {}}};
  turns.show("ws", "thr", ticket, waiting);
  // A replaced turn can neither show nor clear anything.
  turns.show("ws", "thr", old_ticket, std::nullopt);
  turns.approval_answered("ws", "thr", old_ticket, "7");
  EXPECT_EQ(turns.overlay("ws", "thr"), waiting);
  auto found = turns.find("ws", "thr");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ticket, ticket);
  EXPECT_EQ(found->pending_approval_id, "7");
  // An answer to an approval that no longer waits changes nothing.
  turns.approval_answered("ws", "thr", ticket, "6");
  EXPECT_EQ(turns.overlay("ws", "thr"), waiting);
  turns.approval_answered("ws", "thr", ticket, "7");
  EXPECT_EQ(turns.overlay("ws", "thr"),
            (ThreadOverlay{AssistantThreadStatus::Running, "turn_2", std::nullopt}));
  turns.unregister_turn("ws", "thr", ticket);
  EXPECT_FALSE(turns.overlay("ws", "thr"));
}

TEST(ActiveTurns, ListsTheWorkspacesTurnsWhoseApprovalWaits) {
  using protocol::AssistantThreadStatus;
  ActiveTurns turns;
  auto [sender, commands] = platform::Channel<ActiveTurnCommand>::make();
  const ThreadOverlay waiting{AssistantThreadStatus::WaitingForApproval, "turn_2",
                              protocol::AssistantThreadApproval{"7", "Run command: ls", {}, {}}};
  const ThreadOverlay running{AssistantThreadStatus::Running, "turn_3", std::nullopt};
  auto show = [&, &sender = sender](std::string_view ws, std::string_view thread,
                                    std::optional<ThreadOverlay> overlay) {
    auto ticket = turns.register_turn(ws, thread, sender);
    turns.show(ws, thread, ticket, std::move(overlay));
  };
  show("ws", "thr_b", waiting);
  show("ws", "thr_a", waiting);
  show("ws", "thr_running", running);
  show("ws", "thr_shows_nothing", std::nullopt);
  show("ws_other", "thr_c", waiting);
  EXPECT_EQ(turns.waiting("ws"),
            (std::vector<ActiveTurns::Waiting>{{"thr_a", waiting}, {"thr_b", waiting}}));
  EXPECT_EQ(turns.waiting("ws_other"), (std::vector<ActiveTurns::Waiting>{{"thr_c", waiting}}));
  EXPECT_TRUE(turns.waiting("ws_none").empty());
}

TEST(ApplyOverlay, SetsExactlyTheTurnsMembers) {
  protocol::AssistantThread thread;
  thread.id = "thr";
  thread.title = "t";
  thread.status = protocol::AssistantThreadStatus::Idle;
  thread.items = {protocol::AssistantThreadItem{"i", protocol::AssistantThreadItemKind::User, "hi",
                                                std::nullopt, std::nullopt}};
  protocol::AssistantThread want = thread;
  ThreadOverlay overlay{protocol::AssistantThreadStatus::WaitingForApproval, "turn_1",
                        protocol::AssistantThreadApproval{"0", "s", "d", {}}};
  apply_overlay(thread, overlay);
  want.status = overlay.status;
  want.active_turn_id = "turn_1";
  want.pending_approval = overlay.pending_approval;
  EXPECT_EQ(thread, want);
}

TEST_F(RunnerTest, CommandsWhileNoApprovalWaits) {
  start("hold");
  send(create());
  next_active();
  send(approval("req-app", "thr_new", "0", AssistantThreadApprovalDecision::Approve));
  send(command::Interrupt{"req-int", workspace(), "thr_new"});
  finish();
  auto failed = failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->request_id, "req-app");
  EXPECT_EQ(failed[0]->code, "assistant_thread_approval_not_found");
  auto interrupts = fake_->requests("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(interrupts[0].at("params"), json::parse(R"({"threadId":"thr_new","turnId":"turn_1"})"));
  EXPECT_FALSE(updates().back()->thread.active_turn_id);
  // Once the turn has ended, nothing runs for the thread.
  start("hold");
  send(command::Interrupt{"req-late", workspace(), "thr_new"});
  finish();
  auto late = failures();
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[1]->message, "assistant thread is not running on this daemon");
}

TEST_F(RunnerTest, RequestsTheDaemonDoesNotHandleAreRefusedAndTheTurnGoesOn) {
  for (std::string scenario : {"unknown_request", "other_turn"}) {
    SCOPED_TRACE(scenario);
    seen_.clear();
    start(scenario);
    send(create());
    finish();
    EXPECT_TRUE(failures().empty());
    EXPECT_FALSE(updates().back()->thread.active_turn_id);
    const std::string refusal =
        R"("error":{"code":-32603,"message":"Nolva does not support this Codex app-server callback yet"})";
    auto lines = fake_->lines();
    auto refused = [&](std::string_view id) {
      return std::find(lines.begin(), lines.end(),
                       "{" + refusal + R"(,"id":)" + std::string(id) + "}") != lines.end();
    };
    if (scenario == "unknown_request") {
      EXPECT_TRUE(refused("3"));
      EXPECT_TRUE(refused(R"("req-x")"));
    } else {
      EXPECT_TRUE(refused("9"));  // asked after the completions of another turn
    }
  }
}

TEST_F(RunnerTest, TurnFailures) {
  struct Case {
    std::string_view name, scenario;
    bool created;
    std::string code, message_prefix;
  };
  const Case cases[] = {
      {"app-server exits mid-turn", "exit_mid_turn", true, "assistant_thread_message_failed",
       "Codex app-server response notification did not include result"},
      {"a line that is not JSON", "not_json", true, "assistant_thread_message_failed",
       "Codex app-server request notification failed: "},
      {"turn/start without a turn id", "turn_without_id", true, "assistant_thread_message_failed",
       "Codex app-server response nolva_turn_start_4 did not include result"},
      {"thread/start refused", "create_fails", false, "assistant_thread_create_failed",
       "Codex app-server request nolva_thread_start_2 failed: no model is available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    start(std::string(c.scenario));
    send(create());
    auto events = finish();
    bool created =
        !events.empty() && std::holds_alternative<CodexThreadEvent::Created>(events[0].body);
    EXPECT_EQ(created, c.created);
    auto failed = failures();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->request_id, "req-1");
    EXPECT_EQ(failed[0]->code, c.code);
    EXPECT_EQ(failed[0]->message.rfind(c.message_prefix, 0), 0u) << failed[0]->message;
    EXPECT_EQ(events.back().into_envelope().id, "msg_req-1_failed");
  }
}

TEST_F(RunnerTest, AFailedWorkerOrReaderIsAnswered) {
  using nolva::test::ScopedThreadFault;
  using nolva::test::ThreadFaultType;
  struct Case {
    std::string_view name;
    const char* kind;
    bool message;  // a Message to an existing thread instead of a Create
    std::string code, message_prefix;
  };
  const Case cases[] = {
      {"create worker", "assistant-thread", false, "assistant_thread_create_failed",
       "assistant thread failed: std::bad_alloc"},
      {"message worker", "assistant-thread", true, "assistant_thread_message_failed",
       "assistant thread failed: std::bad_alloc"},
      // The reader's end shows as the app-server's output ending.
      {"app-server output reader", "app-server-stdout", true, "assistant_thread_message_failed",
       "Codex app-server response nolva_initialize_1 did not include result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    {
      ScopedThreadFault fault(c.kind, ThreadFaultType::BadAlloc);
      start("plain");
      if (c.message)
        send(command::Message{"req-1", workspace(), "thr_7", "next"});
      else
        send(create());
      finish();
    }
    auto failed = failures();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->request_id, "req-1");
    EXPECT_EQ(failed[0]->code, c.code);
    EXPECT_EQ(failed[0]->message.rfind(c.message_prefix, 0), 0u) << failed[0]->message;
  }
  // And the next request is served.
  seen_.clear();
  start("plain");
  send(command::Message{"req-2", workspace(), "thr_7", "next"});
  finish();
  EXPECT_TRUE(failures().empty());
}

TEST_F(RunnerTest, AnAppServerThatCannotStart) {
  AppServerCommand command;
  command.program = "/nonexistent/codex";
  start_with(command);
  send(create());
  finish();
  auto failed = failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->code, "assistant_thread_create_failed");
  EXPECT_EQ(failed[0]->message, "failed to start Codex app-server: No such file or directory");
}

TEST_F(RunnerTest, TheTurnDeadline) {
  start("hold");
  send(create());
  next_active();
  next_active();  // turn/started's publication: the turn is being followed
  clock_.advance(1800s);
  finish();
  auto failed = failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->message,
            "Codex app-server request turn_notifications failed: timed out waiting for Codex turn "
            "completion");
}

TEST_F(RunnerTest, AnApprovalIsAnsweredAfterTheDeadlineThenTheTurnEnds) {
  start("approval_command");
  send(create());
  next_approval();
  clock_.advance(1801s);
  send(approval("req-app", "thr_new", "0", AssistantThreadApprovalDecision::Approve));
  finish();
  auto lines = fake_->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":0,"result":{"decision":"accept"}})"),
            lines.end());
  auto failed = failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->message,
            "Codex app-server request turn_notifications failed: timed out waiting for Codex turn "
            "completion");
}

TEST_F(RunnerTest, ALaterTurnOfTheSameThreadTakesOverItsControls) {
  using D = AssistantThreadApprovalDecision;
  start("approval_command");
  send(command::Message{"req-a", workspace(), "thr_x", "first"});
  next_approval();
  send(command::Message{"req-b", workspace(), "thr_x", "second"});
  // The first turn fails once the second has registered; the second goes on to its own
  // approval. The two workers race, so take both in either order.
  int approvals = 0;
  next_until([&](const CodexThreadEvent& e) {
    auto* u = std::get_if<CodexThreadEvent::Updated>(&e.body);
    approvals += u && u->thread.pending_approval && u->thread.title == "second";
    return approvals == 1 && !failures().empty();
  });
  auto failed = failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->request_id, "req-a");
  EXPECT_EQ(failed[0]->code, "assistant_thread_message_failed");
  EXPECT_EQ(failed[0]->message,
            "Codex app-server request 0 failed: approval control channel closed");
  // The first turn's end leaves the second one's registration alone.
  send(approval("req-app", "thr_x", "0", D::Approve));
  finish();
  EXPECT_EQ(failures().size(), 1u);
  EXPECT_FALSE(updates().back()->thread.active_turn_id);
}

TEST(ActiveTurns, ATurnRemovesOnlyItsOwnRegistration) {
  ActiveTurns turns;
  auto [first, first_commands] = platform::Channel<ActiveTurnCommand>::make();
  auto [second, second_commands] = platform::Channel<ActiveTurnCommand>::make();
  auto a = turns.register_turn("ws", "thr", std::move(first));
  EXPECT_TRUE(turns.sender("ws", "thr"));
  EXPECT_FALSE(turns.sender("ws", "other"));
  EXPECT_FALSE(turns.sender("ws:thr", ""));
  auto b = turns.register_turn("ws", "thr", std::move(second));
  // The registry held the first turn's only sender: replacing it closes that channel.
  EXPECT_EQ(first_commands.try_recv().status,
            platform::Channel<ActiveTurnCommand>::Status::Disconnected);
  turns.unregister_turn("ws", "thr", a);
  auto still = turns.sender("ws", "thr");
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->send(turn_command::Interrupt{"r"}));
  EXPECT_TRUE(second_commands.try_recv());
  still.reset();
  turns.unregister_turn("ws", "thr", b);
  EXPECT_FALSE(turns.sender("ws", "thr"));
  EXPECT_EQ(second_commands.try_recv().status,
            platform::Channel<ActiveTurnCommand>::Status::Disconnected);
}

TEST(CodexThreadEvent, EnvelopeIds) {
  protocol::AssistantThread thread;
  thread.id = "thr-9";
  auto failed = CodexThreadEvent{CodexThreadEvent::Failed{"r1", "code", "text"}}.into_envelope();
  EXPECT_EQ(failed.id, "msg_r1_failed");
  EXPECT_EQ(std::get<protocol::RequestFailed>(failed.content),
            (protocol::RequestFailed{"r1", "code", "text"}));
  auto created = CodexThreadEvent{CodexThreadEvent::Created{thread, "r2", "ws"}}.into_envelope();
  EXPECT_EQ(created.id, "msg_r2_assistant_thread_create_result");
  EXPECT_EQ(std::get<protocol::AssistantThreadCreateResult>(created.content),
            (protocol::AssistantThreadCreateResult{"r2", "ws", thread}));
  EXPECT_TRUE(std::holds_alternative<protocol::route::AllUserUis>(created.to));
  EXPECT_EQ(created.v, 1);

  auto millis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto before = millis();
  auto updated = CodexThreadEvent{CodexThreadEvent::Updated{thread, "ws"}}.into_envelope();
  auto after = millis();
  const std::string prefix = "msg_assistant_thread_updated_thr-9_";
  ASSERT_EQ(updated.id.rfind(prefix, 0), 0u);
  auto stamp = std::stoll(updated.id.substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(std::get<protocol::AssistantThreadUpdated>(updated.content),
            (protocol::AssistantThreadUpdated{"ws", thread}));
}

}  // namespace
}  // namespace nolva::codex_app_server
