// The built daemon against an in-process broker: start-up, dispatch, replies, ends.
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.hpp"
#include "platform/base64.hpp"

namespace nolva::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using nolva::test::BrokerEvent;
using ::testing::HasSubstr;

std::string str(const json::value& v, std::initializer_list<const char*> path) {
  const json::value* at = &v;
  for (const char* key : path) at = &at->as_object().at(key);
  return std::string(at->as_string());
}

using BrokerSession = DaemonTest;

TEST_F(BrokerSession, ConnectsWithItsCredentialsAndAnnouncesEachWorkspace) {
  fs::path repo = make_repo("app");
  start({repo});

  auto events = broker_.events();
  auto connected = std::find_if(events.begin(), events.end(), [](const BrokerEvent& e) {
    return e.kind == BrokerEvent::Kind::DaemonConnected;
  });
  ASSERT_NE(connected, events.end());
  EXPECT_EQ(connected->text,
            "/production/?kind=daemon&userId=user-1&machineId=machine-1&credential=" +
                broker_.options().credential);

  json::value state;
  ASSERT_TRUE(next_message(&state));
  EXPECT_EQ(str(state, {"content", "type"}), "workspace.state.updated");
  EXPECT_EQ(str(state, {"id"}), "msg_" + workspace_id_of(repo) + "_snapshot");
  EXPECT_EQ(str(state, {"to", "kind"}), "allUserUis");
  EXPECT_EQ(str(state, {"content", "rootPath"}), repo.string());
  EXPECT_EQ(str(state, {"content", "displayName"}), "app");
  EXPECT_EQ(str(state, {"content", "gitStatus", "branch"}), "main");

  ASSERT_TRUE(daemon_->wait_for_stdout("[daemon] running"));
  std::string out = daemon_->stdout_text();
  EXPECT_THAT(out, HasSubstr("[broker] connected machine=machine-1 user=user-1\n"));
  EXPECT_THAT(out, HasSubstr("[workspace] publishing snapshot workspace=" + workspace_id_of(repo)));
  EXPECT_THAT(out, HasSubstr("[workspace] published snapshots count=1 bytes="));
  EXPECT_THAT(out + daemon_->stderr_text(), ::testing::Not(HasSubstr(broker_.options().credential)));
}

TEST_F(BrokerSession, MachineSnapshotsShareTheirFinishedId) {
  fs::path repo = make_repo("app");
  start({repo});
  json::value message;
  ASSERT_TRUE(next_of_type("workspace.state.updated", &message));

  for (std::string request : {"req-1", "req-2"}) {
    send(inbound("m-" + request, R"({"type":"machine.snapshot.requested","requestId":")" +
                                     request + "\"}"));
    ASSERT_TRUE(next_message(&message));
    EXPECT_EQ(str(message, {"content", "type"}), "workspace.state.updated");
    ASSERT_TRUE(next_message(&message));
    EXPECT_EQ(str(message, {"content", "type"}), "machine.snapshot.finished");
    EXPECT_EQ(str(message, {"id"}), "msg_machine-1_snapshot_finished");
    EXPECT_EQ(str(message, {"content", "requestId"}), request);
  }
  ASSERT_TRUE(daemon_->wait_for_stdout("[machine] snapshot finished machine=machine-1 request=req-2"));
  EXPECT_THAT(daemon_->stdout_text(), HasSubstr("[terminal] published inventory count=0"));
}

TEST_F(BrokerSession, AnswersFileAndDiffReadsAndTheirFailures) {
  fs::path repo = make_repo("app");
  write_file(repo / "hello.txt", "hello\nchanged\n");
  start({repo});
  std::string ws = workspace_id_of(repo);

  struct Case {
    std::string name, type, path, workspace, want_type, want_code, want_text;
  };
  const Case cases[] = {
      {"file", "file.read.requested", "./hello.txt", ws, "file.read.result", "", "hello\nchanged\n"},
      {"diff", "diff.read.requested", "hello.txt", ws, "diff.read.result", "", "+changed"},
      {"unsafe file path", "file.read.requested", "../x", ws, "request.failed", "file_read_failed",
       "unsafe workspace-relative path: ../x"},
      {"unsafe diff path", "diff.read.requested", "/etc/passwd", ws, "request.failed",
       "diff_read_failed", "unsafe workspace-relative path: /etc/passwd"},
      {"missing file", "file.read.requested", "nope.txt", ws, "request.failed", "file_read_failed",
       "nope.txt: No such file or directory"},
      {"unknown workspace", "file.read.requested", "hello.txt", "workspace_0000000000000000",
       "request.failed", "unknown_workspace", "workspace is not registered on this daemon"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "r" + std::to_string(++n);
    send(inbound("in-" + request, R"({"type":")" + c.type + R"(","requestId":")" + request +
                                      R"(","workspaceId":")" + c.workspace + R"(","path":")" +
                                      c.path + "\"}"));
    json::value reply;
    ASSERT_TRUE(next_of_type(c.want_type, &reply));
    EXPECT_EQ(str(reply, {"content", "requestId"}), request);
    if (c.want_code.empty()) {
      EXPECT_THAT(str(reply, {"content", "content"}), HasSubstr(c.want_text));
      EXPECT_EQ(str(reply, {"content", "path"}), c.path);
    } else {
      EXPECT_EQ(str(reply, {"id"}), "msg_" + request + "_failed");
      EXPECT_EQ(str(reply, {"content", "code"}), c.want_code);
      EXPECT_THAT(str(reply, {"content", "message"}), HasSubstr(c.want_text));
    }
  }
}

TEST_F(BrokerSession, AddsAWorkspaceOnceThroughASymlink) {
  fs::path repo = make_repo("app");
  fs::create_directories(repo / "sub");
  fs::path link = work_.path() / "link";
  fs::create_directory_symlink(repo / "sub", link);
  start();
  ASSERT_TRUE(daemon_->wait_for_stdout("[daemon] running"));

  for (bool want_added : {true, false}) {
    SCOPED_TRACE(want_added ? "first add" : "second add");
    send(inbound("add", R"({"type":"workspace.add.requested","requestId":"add-1","path":")" +
                            link.string() + "\"}"));
    json::value result, state;
    ASSERT_TRUE(next_message(&result));
    EXPECT_EQ(str(result, {"content", "type"}), "workspace.add.result");
    EXPECT_EQ(str(result, {"content", "rootPath"}), repo.string());
    EXPECT_EQ(result.at("content").at("added").as_bool(), want_added);
    ASSERT_TRUE(next_message(&state));
    EXPECT_EQ(str(state, {"content", "type"}), "workspace.state.updated");
  }
  std::string settings = read_file(home_.path() / ".config/nolva/settings.json");
  EXPECT_THAT(settings, HasSubstr("\"" + repo.string() + "\""));
  ASSERT_TRUE(daemon_->wait_for_stdout("added=false request=add-1"));
}

TEST_F(BrokerSession, LogsAndIgnoresWhatItCannotUse) {
  start();
  ASSERT_TRUE(daemon_->wait_for_stdout("[daemon] running"));
  send("not json");
  ASSERT_TRUE(daemon_->wait_for_stdout("[broker] ignored invalid message error="));
  broker_.send_binary("12345");
  ASSERT_TRUE(daemon_->wait_for_stdout("[broker] received binary bytes=5\n"));
  send(inbound("x", R"({"type":"request.failed","requestId":"r","code":"c","message":"m"})"));
  ASSERT_TRUE(daemon_->wait_for_stdout(
      "[broker] received envelope message=x contentType=request.failed targetKind=daemon bytes="));
  // Still serving.
  send(inbound("s", R"({"type":"machine.snapshot.requested","requestId":"after"})"));
  json::value finished;
  ASSERT_TRUE(next_of_type("machine.snapshot.finished", &finished));
}

TEST_F(BrokerSession, ACloseFromTheBrokerEndsWithStatusZero) {
  start();
  ASSERT_TRUE(daemon_->wait_for_stdout("[daemon] running"));
  broker_.send_close(1000, "bye");
  auto status = daemon_->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string out = daemon_->stdout_text();
  EXPECT_THAT(out, HasSubstr("[broker] close requested machine=machine-1 code=1000 reason=\"bye\"\n"));
  EXPECT_THAT(out, HasSubstr("[broker] disconnected machine=machine-1 reason=connection_closed\n"));
}

TEST_F(BrokerSession, AResetWithoutCloseEndsWithStatusOne) {
  start();
  ASSERT_TRUE(daemon_->wait_for_stdout("[daemon] running"));
  broker_.drop();
  auto status = daemon_->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  daemon_->wait_output_end();  // the exit can be seen before the last lines are read
  EXPECT_THAT(daemon_->stdout_text(), HasSubstr("reason=read_error error="));
  std::string err = daemon_->stderr_text();
  ASSERT_THAT(err, ::testing::StartsWith("[daemon] fatal error=broker websocket failed: "));
  auto first_end = err.find('\n');
  EXPECT_EQ(err.substr(first_end + 1),
            err.substr(std::string("[daemon] fatal error=").size(), first_end + 1 -
                                                                       std::string("[daemon] fatal error=").size()));
}

TEST_F(BrokerSession, RunsATerminalFromInputToExit) {
  fs::path repo = make_repo("app");
  start({repo});
  std::string ws = workspace_id_of(repo);
  send(inbound("c", R"({"type":"terminal.create.requested","requestId":"t1","workspaceId":")" + ws +
                        R"(","cols":80,"rows":24})"));
  json::value created;
  ASSERT_TRUE(next_of_type("terminal.created", &created));
  std::string terminal = str(created, {"content", "terminalId"});
  EXPECT_EQ(terminal, "term_machine-1_1");
  EXPECT_EQ(str(created, {"content", "requestId"}), "t1");

  send(inbound("i0", R"({"type":"terminal.input","terminalId":")" + terminal +
                         R"(","seq":0,"data":"printf 'hel''lo\\n'; exit 3\n"})"));
  // The shell's first output (its prompt) may have been sent before terminal.created; the
  // numbering goes on from there without a gap.
  std::string output;
  std::optional<std::uint64_t> next_seq;
  for (;;) {
    json::value message;
    ASSERT_TRUE(next_message(&message));
    std::string type = str(message, {"content", "type"});
    if (type == "terminal.exited") {
      EXPECT_EQ(message.at("content").at("exitCode").as_int64(), 3);
      break;
    }
    ASSERT_EQ(type, "terminal.output");
    auto seq = message.at("content").at("seq").to_number<std::uint64_t>();
    if (next_seq) {
      EXPECT_EQ(seq, *next_seq);
    }
    auto bytes = platform::decode_base64(str(message, {"content", "data"}));
    ASSERT_TRUE(bytes);
    next_seq = seq + bytes->size();
    output += *bytes;
  }
  EXPECT_THAT(output, HasSubstr("hello\r\n"));
}

TEST_F(BrokerSession, AnEmptyMachineSnapshotSendsOnlyItsEnd) {
  start();
  ASSERT_TRUE(daemon_->wait_for_stdout("[workspace] published snapshots count=0 bytes=0\n"));
  send(inbound("m", R"({"type":"machine.snapshot.requested","requestId":"snap-1"})"));
  json::value message;
  ASSERT_TRUE(next_message(&message));
  EXPECT_EQ(str(message, {"content", "type"}), "machine.snapshot.finished");
  EXPECT_EQ(str(message, {"content", "machineId"}), "machine-1");
  ASSERT_TRUE(daemon_->wait_for_stdout("[machine] snapshot finished machine=machine-1 request=snap-1\n"));
  std::string out = daemon_->stdout_text();
  EXPECT_THAT(out, HasSubstr("[machine] snapshot requested request=snap-1\n"
                             "[workspace] published snapshots count=0 bytes=0\n"
                             "[terminal] published inventory count=0\n"));
}

// The request kinds not covered above, each with its reply or failure.
TEST_F(BrokerSession, AnswersEveryOtherRequestKind) {
  fs::path repo = make_repo("app");
  start({repo});
  std::string ws = workspace_id_of(repo);
  json::value message;
  ASSERT_TRUE(next_of_type("workspace.state.updated", &message));
  send(inbound("c", R"({"type":"terminal.create.requested","requestId":"t1","workspaceId":")" + ws +
                        R"(","cols":80,"rows":24})"));
  ASSERT_TRUE(next_of_type("terminal.created", &message));
  const std::string terminal = "term_machine-1_1";
  // Another machine's id for the same root is not this daemon's workspace.
  const std::string foreign = "workspace_0000000000000000";

  struct Case {
    std::string name, content, want_type, want_id, want_code, want_message;
  };
  const std::vector<Case> cases = {
      {"git refresh", R"({"type":"git.refresh.requested","requestId":"g1","workspaceId":")" + ws + "\"}",
       "workspace.state.updated", "msg_" + ws + "_snapshot", "", ""},
      {"git refresh, unknown workspace",
       R"({"type":"git.refresh.requested","requestId":"g2","workspaceId":")" + foreign + "\"}",
       "request.failed", "msg_g2_failed", "unknown_workspace",
       "workspace is not registered on this daemon"},
      {"diff read, unknown workspace",
       R"({"type":"diff.read.requested","requestId":"d1","workspaceId":")" + foreign +
           R"(","path":"hello.txt"})",
       "request.failed", "msg_d1_failed", "unknown_workspace",
       "workspace is not registered on this daemon"},
      {"workspace add outside a repository",
       R"({"type":"workspace.add.requested","requestId":"a1","path":")" + work_.path().string() +
           "\"}",
       "request.failed", "msg_a1_failed", "workspace_add_failed", ""},
      {"terminal resize", R"({"type":"terminal.resize.requested","requestId":"r1","terminalId":")" +
                              terminal + R"(","cols":100,"rows":30})",
       "terminal.resized", "msg_" + terminal + "_resized", "", ""},
      {"terminal resize, unknown terminal",
       R"({"type":"terminal.resize.requested","requestId":"r2","terminalId":"term_x","cols":1,"rows":1})",
       "request.failed", "msg_r2_failed", "terminal_not_found", "terminal term_x is not running"},
      {"terminal snapshot", R"({"type":"terminal.snapshot.requested","requestId":"s1","terminalId":")" +
                                terminal + R"("})",
       "terminal.snapshot.result", "msg_s1_terminal_snapshot", "", ""},
      {"terminal snapshot, unknown terminal",
       R"({"type":"terminal.snapshot.requested","requestId":"s2","terminalId":"term_x"})",
       "request.failed", "msg_s2_failed", "terminal_not_found", "terminal term_x is not running"},
      {"terminal create, unknown workspace",
       R"({"type":"terminal.create.requested","requestId":"t2","workspaceId":")" + foreign +
           R"(","cols":80,"rows":24})",
       "request.failed", "msg_t2_failed", "workspace_not_found",
       "workspace " + foreign + " is not registered on this machine"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(inbound("in-" + std::to_string(++n), c.content));
    json::value reply;
    ASSERT_TRUE(next_of_type(c.want_type, &reply));
    EXPECT_EQ(str(reply, {"id"}), c.want_id);
    if (!c.want_code.empty()) {
      EXPECT_EQ(str(reply, {"content", "code"}), c.want_code);
      if (!c.want_message.empty()) {
        EXPECT_EQ(str(reply, {"content", "message"}), c.want_message);
      }
    }
  }
  ASSERT_TRUE(daemon_->wait_for_stdout("[workspace] git refreshed workspace=" + ws + " request=g1\n"));
  // Input for a terminal that never existed is only logged.
  send(inbound("in-x", R"({"type":"terminal.input","terminalId":"term_x","seq":0,"data":"eA=="})"));
  ASSERT_TRUE(
      daemon_->wait_for_stdout("[terminal] ignored input terminal=term_x reason=unknown_terminal\n"));
}

TEST_F(BrokerSession, SmokeTestAnnouncesHoldsAndCloses) {
  fs::path repo = make_repo("app");
  command_ = "broker-smoke";
  auto started = std::chrono::steady_clock::now();
  start({repo}, {"--hold-seconds", "1"});
  json::value state;
  ASSERT_TRUE(next_of_type("workspace.state.updated", &state));
  ASSERT_TRUE(nolva::test::wait_for(broker_, BrokerEvent::Kind::DaemonClosed));
  auto status = daemon_->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // Generous bounds: the hold is one second, the machine may be busy.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  std::string out = daemon_->stdout_text();
  EXPECT_THAT(out, HasSubstr("[broker] connected machine=machine-1 user=user-1 holdSeconds=1\n"));
  EXPECT_THAT(out, HasSubstr("[broker] disconnected machine=machine-1\n"));
}

}  // namespace
}  // namespace nolva::testing
