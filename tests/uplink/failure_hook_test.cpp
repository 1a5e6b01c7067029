// Failure paths nobody runs by hand: a send the broker resets, a thread the system will not
// start, a shell fork refuses. The daemon runs in-process against the test broker with the
// platform's failure hook armed for the Nth operation; each failure must end as the daemon
// always ends it, and leave no descriptor, thread or child behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "uplink/uplink.hpp"
#include "platform/failure_hook.hpp"
#include "support/fake_broker/fake_broker.hpp"
#include "support/fake_broker/wait.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

namespace nolva::uplink {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using nolva::test::BrokerEvent;
using nolva::test::TempDir;
using nolva::test::FakeBroker;
using platform::FailurePoint;

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

bool has_children() {
  errno = 0;
  return !(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

struct Case {
  std::string name;
  FailurePoint point;
  int n;                              // the operation that fails, counted from the arming
  bool arm_before_start;              // false: armed once the daemon has announced itself
  std::vector<std::string> requests;  // contents sent once it has, then a close frame
  std::string error;                  // run()'s error; empty: it ends normally on the close
  std::vector<std::string> stdout_has;
  std::vector<std::string> stdout_lacks;
  std::string stderr_has = {};        // empty: nothing on standard error
  std::string broker_got = {};        // a part of a message the broker must have received
};

class FailureHook : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon's main does
    // A sanitizer's runtime starts a thread of its own with the first thread: let it, before
    // the threads are counted.
    std::thread([] {}).join();
    for (const char* name : {"PATH", "SHELL"}) {
      const char* value = ::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // No `codex`: snapshots go out without threads and start no child.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    // A shell that prints nothing by itself, so terminal.created is the first terminal event.
    ::setenv("SHELL", "/bin/cat", 1);
    repo_ = work_.path() / "repo";
    fs::create_directories(repo_);
    ASSERT_EQ(std::system(("git -C '" + repo_.string() + "' init -q -b main").c_str()), 0);
    workspace_ = workspace::workspace_id("machine-1", repo_);
    config::Settings settings;
    settings.registered_workspace_roots = {repo_};
    ASSERT_TRUE(paths_.write_settings(settings));
    ASSERT_TRUE(paths_.write_credentials(
        {"machine-1", "user-1", std::nullopt, FakeBroker::Options().credential}));
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void check(const Case& c) {
    SCOPED_TRACE(c.name + " (N=" + std::to_string(c.n) + ")");
    const std::size_t fds = entries_in("/proc/self/fd");
    const std::size_t threads = entries_in("/proc/self/task");
    std::string out, err;
    std::optional<Result<void, BrokerError>> ended;
    {
      FakeBroker broker;
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      if (c.arm_before_start) platform::arm_failure(c.point, c.n);
      std::thread daemon([&] { ended = run(BrokerRunOptions{broker.url(), {}, {}}, paths_); });
      bool announced = nolva::test::wait_for(
          broker, "the announcement", [](const BrokerEvent& e) {
            return e.kind == BrokerEvent::Kind::DaemonGone ||
                   (e.kind == BrokerEvent::Kind::DaemonText &&
                    e.text.find("workspace.state.updated") != std::string::npos);
          });
      if (!c.arm_before_start) platform::arm_failure(c.point, c.n);
      for (const auto& content : c.requests) {
        broker.send_text(R"({"v":1,"id":"in","to":{"kind":"daemon","machineId":"machine-1"},"content":)" +
                         content + "}");
      }
      // A broker that has sent its close frame discards what still comes: wait first.
      if (!c.broker_got.empty()) {
        EXPECT_TRUE(nolva::test::wait_for(broker, c.broker_got, [&](const BrokerEvent& e) {
          return e.kind == BrokerEvent::Kind::DaemonText &&
                 e.text.find(c.broker_got) != std::string::npos;
        }));
      }
      broker.send_close();
      daemon.join();
      platform::arm_failure(c.point, 0);
      out = ::testing::internal::GetCapturedStdout();
      err = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(announced);
    }

    ASSERT_TRUE(ended.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(*ended) << ended->error().message();
    } else {
      ASSERT_FALSE(*ended);
      EXPECT_EQ(ended->error().message(), c.error);
    }
    for (const auto& line : c.stdout_has) EXPECT_THAT(out, HasSubstr(line + "\n"));
    for (const auto& line : c.stdout_lacks) EXPECT_THAT(out, Not(HasSubstr(line)));
    if (c.stderr_has.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, c.stderr_has + "\n");
    }

    // Nothing left behind: every descriptor closed, every thread ended, every child reaped.
    EXPECT_TRUE(nolva::test::wait_until([&] { return entries_in("/proc/self/task") == threads; }))
        << entries_in("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_EQ(entries_in("/proc/self/fd"), fds);
    EXPECT_FALSE(has_children());
  }

  TempDir home_;
  TempDir work_;
  fs::path repo_;
  std::string workspace_;
  config::NolvaPaths paths_{home_.path() / ".config" / "nolva"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::string kReset = "send: connection reset without closing handshake";
const std::string kResetError = "broker websocket failed: " + kReset;

TEST_F(FailureHook, AFailedSendEndsTheDaemonWithTheLineItsKindHas) {
  const std::vector<std::string> requests = {
      R"({"type":"file.read.requested","requestId":"r1","workspaceId":")" + workspace_ +
          R"(","path":"missing.txt"})",
      R"({"type":"machine.snapshot.requested","requestId":"r2"})"};
  // The sends, in order: the announced state, the file read's answer, the snapshot's state,
  // the snapshot's end.
  const std::vector<Case> cases = {
      {"the announcement", FailurePoint::Send, 1, true, requests, kResetError, {},
       {"[daemon] running", "publish failed"}},
      {"a reply", FailurePoint::Send, 2, true, requests, kResetError,
       {"[broker] publish failed message=msg_r1_failed contentType=request.failed "
        "targetKind=allUserUis error=" + kReset},
       {"[machine] snapshot requested"}},
      {"a snapshot's state", FailurePoint::Send, 3, true, requests, kResetError,
       {"[machine] snapshot requested request=r2"},
       {"publish failed", "[terminal] published inventory"}},
      {"a snapshot's end", FailurePoint::Send, 4, true, requests, kResetError,
       {"[broker] publish failed message=msg_machine-1_snapshot_finished "
        "contentType=machine.snapshot.finished targetKind=allUserUis error=" + kReset},
       {"[machine] snapshot finished"}},
      {"past the last send", FailurePoint::Send, 5, true, requests, "",
       {"[machine] snapshot finished machine=machine-1 request=r2",
        "[broker] disconnected machine=machine-1 reason=connection_closed"},
       {"publish failed"}},
      {"a terminal event", FailurePoint::Send, 1, false,
       {R"({"type":"terminal.create.requested","requestId":"t1","workspaceId":")" + workspace_ +
        R"(","cols":80,"rows":24})"},
       kResetError,
       {"[terminal] publish failed type=started terminal=term_machine-1_1 workspace=" +
        workspace_ + " cols=80 rows=24 error=" + kReset},
       {"[broker] publish failed"}},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(FailureHook, AThreadThatCannotStartFailsItsRequestOrEndsTheDaemon) {
  const std::string create_terminal =
      R"({"type":"terminal.create.requested","requestId":"t1","workspaceId":")" + workspace_ +
      R"(","cols":80,"rows":24})";
  const std::string refused_terminal =
      R"("content":{"type":"request.failed","requestId":"t1","code":"terminal_spawn_failed","message":"failed to spawn thread"})";
  const std::vector<Case> cases = {
      // A terminal starts two threads, its reader and its waiter.
      {"a terminal's reader", FailurePoint::ThreadStart, 1, false, {create_terminal}, "", {}, {},
       "failed to spawn thread", refused_terminal},
      {"a terminal's waiter", FailurePoint::ThreadStart, 2, false, {create_terminal}, "", {}, {},
       "failed to spawn thread", refused_terminal},
      {"past a terminal's threads", FailurePoint::ThreadStart, 3, false, {create_terminal}, "",
       {}, {}, "", R"("type":"terminal.created","requestId":"t1")"},
      {"a codex exec job", FailurePoint::ThreadStart, 1, false,
       {R"({"type":"codex.exec.requested","requestId":"e1","workspaceId":")" + workspace_ +
        R"(","prompt":"go","timeoutMs":1000})"},
       "broker IO failed: failed to spawn thread", {}, {}, "failed to spawn thread"},
      {"an assistant thread's worker", FailurePoint::ThreadStart, 1, false,
       {R"({"type":"assistant.thread.create.requested","requestId":"a1","workspaceId":")" +
        workspace_ + R"(","provider":"codex","title":"t","text":"x"})"},
       "", {}, {}, "failed to spawn thread",
       R"("content":{"type":"request.failed","requestId":"a1","code":"assistant_thread_create_failed","message":"failed to spawn thread"})"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(FailureHook, AShellThatCannotBeForkedFailsItsRequest) {
  const std::string create_terminal =
      R"({"type":"terminal.create.requested","requestId":"t1","workspaceId":")" + workspace_ +
      R"(","cols":80,"rows":24})";
  const std::vector<Case> cases = {
      {"the shell", FailurePoint::Spawn, 1, false, {create_terminal}, "",
       {"[terminal] spawn terminal=term_machine-1_1 workspace=" + workspace_ + " cwd=" +
        repo_.string() + " cols=80 rows=24"},
       {"[terminal] publish failed"}, "",
       R"("content":{"type":"request.failed","requestId":"t1","code":"terminal_spawn_failed","message":"failed to spawn /bin/cat: fork: Resource temporarily unavailable"})"},
      {"past the shell", FailurePoint::Spawn, 2, false, {create_terminal}, "", {}, {}, "",
       R"("type":"terminal.created","requestId":"t1")"},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace nolva::uplink
