// nolva-local-broker against the real daemon: serve, the client commands, close, drop, stop.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "support/running_daemon.hpp"
#include "workspace/workspace.hpp"

namespace nolva::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kCredential = "cred-local-7c1d93e0aa42";
constexpr std::string_view kUiToken = "ui-token-55b0";

std::vector<json::value> json_lines(const std::string& text) {
  std::vector<json::value> lines;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return lines;
}

std::string type_of(const json::value& envelope) {
  return std::string(envelope.at("content").at("type").as_string());
}

const json::value* find_type(const std::vector<json::value>& lines, std::string_view type) {
  for (const auto& line : lines)
    if (type_of(line) == type) return &line;
  return nullptr;
}

// A local broker serving a daemon started with the configuration scripts/demo writes.
class LocalBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = work_.path() / "app";
    fs::create_directories(repo_);
    std::string git = "git -C '" + repo_.string() + "' -c user.name=Test -c user.email=test@example.invalid ";
    ASSERT_EQ(std::system((git + "init -q -b main").c_str()), 0);
    write_file(repo_ / "hello.txt", "hello\n");
    ASSERT_EQ(std::system((git + "add hello.txt && " + git + "commit -q -m first").c_str()), 0);
    repo_ = fs::canonical(repo_);

    RunningDaemon::Options options;
    options.program = NOLVA_LOCAL_BROKER;
    options.pipe_stdin = true;
    options.arguments = {"serve", "--user-id", "user-1", "--machine-id", "machine-1",
                         "--credential", std::string(kCredential), "--ui-token", std::string(kUiToken)};
    broker_ = std::make_unique<RunningDaemon>(options);
    ASSERT_TRUE(broker_->wait_for_stdout("[local-broker] listening port="));
    std::string out = broker_->stdout_text();
    auto at = out.find("port=") + 5;
    port_ = out.substr(at, out.find(' ', at) - at);

    write_daemon_config(home_.path(), {"user-1", "machine-1", std::string(kCredential)}, {repo_},
                        "ws://127.0.0.1:" + port_ + "/production/");
    RunningDaemon::Options daemon;
    daemon.home = home_.path();
    daemon.environment["SHELL"] = "/bin/sh";
    daemon_ = std::make_unique<RunningDaemon>(daemon);
    ASSERT_TRUE(broker_->wait_for_stdout("[local-broker] daemon connected path=/production/"));
    ASSERT_TRUE(daemon_->wait_for_stdout("[daemon] running"));
  }

  void TearDown() override {
    if (broker_) {
      EXPECT_THAT(broker_->stdout_text(), Not(HasSubstr(kCredential)));
    }
  }

  struct Ran {
    int status = -1;
    std::string out, err;
  };
  Ran client(std::vector<std::string> arguments, std::string token = std::string(kUiToken)) {
    RunningDaemon::Options options;
    options.program = NOLVA_LOCAL_BROKER;
    options.arguments = {std::move(arguments.front()), "--port", port_, "--user-id", "user-1",
                         "--machine-id", "machine-1", "--ui-token", token};
    options.arguments.insert(options.arguments.end(), arguments.begin() + 1, arguments.end());
    RunningDaemon run(options);
    Ran ran;
    ran.status = run.wait_exit(std::chrono::seconds(30)).value_or(-1);
    ran.out = run.stdout_text();
    ran.err = run.stderr_text();
    return ran;
  }

  TempDir home_;
  TempDir work_;
  fs::path repo_;
  std::string port_;
  std::unique_ptr<RunningDaemon> broker_;
  std::unique_ptr<RunningDaemon> daemon_;
};

TEST_F(LocalBroker, ClientCommandsGetTheirAnswersFromTheDaemon) {
  const std::string workspace = workspace::workspace_id("machine-1", repo_);

  Ran snapshot = client({"snapshot"});
  ASSERT_EQ(snapshot.status, 0) << snapshot.err;
  auto lines = json_lines(snapshot.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(type_of(lines.back()), "machine.snapshot.finished");
  const json::value* state = find_type(lines, "workspace.state.updated");
  ASSERT_NE(state, nullptr) << snapshot.out;
  EXPECT_EQ(state->at("content").at("workspaceId").as_string(), workspace);

  struct Case {
    std::string name;
    std::string workspace;  // as given on the command line
    std::string path;
    int status;
    std::string type, field, want;
  };
  const std::vector<Case> cases = {
      {"by root", repo_.string(), "hello.txt", 0, "file.read.result", "content", "hello\n"},
      {"by id", workspace, "hello.txt", 0, "file.read.result", "content", "hello\n"},
      {"missing file", workspace, "nope.txt", 1, "request.failed", "code", "file_read_failed"},
      {"unknown workspace", "workspace_0000000000000000", "hello.txt", 1, "request.failed", "code",
       "unknown_workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran read = client({"read", c.workspace, c.path});
    EXPECT_EQ(read.status, c.status) << read.err;
    auto got = json_lines(read.out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(type_of(got.back()), c.type);
    EXPECT_EQ(got.back().at("content").at(c.field).as_string(), c.want);
  }
}

TEST_F(LocalBroker, TerminalRunsTheCommandLineAndEndsAtItsExit) {
  Ran ran = client({"terminal", repo_.string(), "echo", "local-$((40+2))"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  auto lines = json_lines(ran.out);
  ASSERT_NE(find_type(lines, "terminal.created"), nullptr) << ran.out;
  EXPECT_EQ(type_of(lines.back()), "terminal.exited");
  std::string output;
  for (const auto& line : lines)
    if (type_of(line) == "terminal.output") {
      auto bytes = platform::decode_base64(line.at("content").at("data").as_string());
      ASSERT_TRUE(bytes);
      output += *bytes;
    }
  EXPECT_THAT(output, HasSubstr("local-42"));
}

TEST_F(LocalBroker, RefusesAUiWithoutItsToken) {
  Ran ran = client({"snapshot"}, "wrong");
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("401"));
  EXPECT_TRUE(broker_->wait_for_stdout("[local-broker] refused why=ui with wrong token"));
}

TEST_F(LocalBroker, CloseOnStdinEndsTheDaemonWithStatusZeroAndSigtermStopsTheBroker) {
  ASSERT_TRUE(broker_->write_stdin("close\n"));
  EXPECT_EQ(daemon_->wait_exit(), 0);
  EXPECT_TRUE(broker_->wait_for_stdout("[local-broker] daemon closed code="));
  broker_->signal(SIGTERM);
  EXPECT_EQ(broker_->wait_exit(), 0);
  EXPECT_THAT(broker_->stdout_text(), HasSubstr("[local-broker] stopped"));
}

TEST_F(LocalBroker, DropBySignalEndsTheDaemonWithStatusOneAndSigintStopsTheBroker) {
  broker_->signal(SIGUSR2);
  EXPECT_EQ(daemon_->wait_exit(), 1);
  EXPECT_TRUE(broker_->wait_for_stdout("[local-broker] daemon dropped"));
  broker_->close_stdin();  // end of input alone does not stop it: a UI still gets in
  Ran ran = client({"snapshot", "--timeout-ms", "200"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("no answer within 200 ms"));
  EXPECT_THAT(broker_->stdout_text(), HasSubstr("[local-broker] ui connected path=/ui"));
  broker_->signal(SIGINT);
  EXPECT_EQ(broker_->wait_exit(), 0);
}

TEST(LocalBrokerUsage, BadCommandLinesExitTwo) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"no command", {}},
      {"unknown command", {"listen"}},
      {"serve without credential", {"serve", "--user-id", "u", "--machine-id", "m"}},
      {"serve with a bad port", {"serve", "--user-id", "u", "--machine-id", "m", "--credential", "c", "--port", "70000"}},
      {"unknown option", {"snapshot", "--port", "1", "--colour", "x"}},
      {"client without port", {"snapshot", "--user-id", "u", "--machine-id", "m"}},
      {"read without path", {"read", "--port", "1", "--user-id", "u", "--machine-id", "m", "workspace_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningDaemon::Options options;
    options.program = NOLVA_LOCAL_BROKER;
    options.arguments = c.arguments;
    RunningDaemon run(options);
    EXPECT_EQ(run.wait_exit(), 2);
    EXPECT_THAT(run.stderr_text(), HasSubstr("usage: nolva-local-broker"));
  }
}

}  // namespace
}  // namespace nolva::testing
