// The command line as users meet it: the built nolvad, a temporary HOME, both output streams
// and the exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nolva::platform::UniqueFd;
using Args = std::vector<std::string>;

const std::string kHelp =
    "nolvad 0.6.0\n"
    "\n"
    "Usage:\n"
    "  nolvad --version\n"
    "  nolvad --protocol-version\n"
    "  nolvad --help\n"
    "  nolvad run [--broker-url <url>]\n"
    "  nolvad broker-smoke [--broker-url <url>] [--hold-seconds <seconds>]\n";

const std::string kRunHelp =
    "nolvad 0.6.0\n"
    "\n"
    "Usage:\n"
    "  nolvad run [--broker-url <url>]\n"
    "\n"
    "Options:\n"
    "  --broker-url <url>  WebSocket broker URL. Defaults to settings.json brokerUrl, then the "
    "compiled broker URL.\n";

const std::string kSmokeHelp =
    "nolvad 0.6.0\n"
    "\n"
    "Usage:\n"
    "  nolvad broker-smoke [--broker-url <url>] [--hold-seconds <seconds>]\n"
    "\n"
    "Options:\n"
    "  --broker-url <url>       WebSocket broker URL. Defaults to settings.json brokerUrl, then "
    "the compiled broker URL.\n"
    "  --hold-seconds <seconds> Keep the connection open long enough to inspect it. Defaults to "
    "5.\n";

const std::string kNoCredentials = "machine credentials are missing; run nolva login";

std::string refused(const std::string& line) { return line + "\n\n" + kHelp; }
std::string run_usage(const std::string& error) { return error + "\n\n" + kRunHelp + "\n"; }
std::string smoke_usage(const std::string& error) { return error + "\n\n" + kSmokeHelp + "\n"; }
std::string daemon_fatal(const std::string& message) {
  return "[daemon] fatal error=" + message + "\n" + message + "\n";
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit code, or 128 + the signal that ended it
};

enum class Stdout { Captured, Closed };

// Runs the daemon with exactly HOME (or nothing at all) in its environment and waits for it.
Outcome run_nolvad(const Args& args, const std::optional<fs::path>& home,
                   Stdout stdout_mode = Stdout::Captured) {
  Outcome outcome;
  const char* binary = std::getenv("NOLVAD_BINARY");
  if (binary == nullptr || *binary == '\0') binary = NOLVAD_BUILT_BINARY;

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return outcome;
  }
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  if (home) env_text.push_back("HOME=" + home->string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    return outcome;
  }
  out_write.reset();
  err_write.reset();
  if (stdout_mode == Stdout::Closed) out_read.reset();

  // A safety net for a hung child, not a timing check.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (out_read || err_read) {
    std::vector<pollfd> fds;
    if (out_read) fds.push_back({out_read.get(), POLLIN, 0});
    if (err_read) fds.push_back({err_read.get(), POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), 1000);
    if (ready < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "nolvad did not finish";
      ::kill(pid, SIGKILL);
      break;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      bool is_out = out_read && p.fd == out_read.get();
      if (n > 0) {
        (is_out ? outcome.out : outcome.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (is_out ? out_read : err_read).reset();
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

class TempHome {
 public:
  const fs::path& path() const { return dir_.path(); }
  fs::path config_dir() const { return path() / ".config" / "nolva"; }
  void write(std::string_view name, std::string_view text) const {
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / name, std::ios::binary) << text;
  }

 private:
  nolva::test::TempDir dir_;
};

enum class Home { Temp, Unset };

struct Case {
  std::string name;
  Args args;
  std::string want_out, want_err;
  int want_status;
  Home home = Home::Temp;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    auto got = run_nolvad(c.args, c.home == Home::Temp ? std::optional(home.path()) : std::nullopt);
    EXPECT_EQ(got.out, c.want_out);
    EXPECT_EQ(got.err, c.want_err);
    EXPECT_EQ(got.status, c.want_status);
  }
}

TEST(Nolvad, PrintsItsFixedTexts) {
  check({
      {"help", {"--help"}, kHelp, "", 0},
      {"help word", {"help"}, kHelp, "", 0},
      {"short help", {"-h"}, kHelp, "", 0},
      {"version", {"--version"}, "nolvad 0.6.0\n", "", 0},
      {"version word", {"version"}, "nolvad 0.6.0\n", "", 0},
      {"short version", {"-V"}, "nolvad 0.6.0\n", "", 0},
      {"protocol version", {"--protocol-version"}, "1\n", "", 0},
      {"run help", {"run", "--help"}, kRunHelp, "", 0},
      {"run help word", {"run", "help"}, kRunHelp, "", 0},
      {"run help in a value position", {"run", "--broker-url", "--help"}, kRunHelp, "", 0},
      {"run help after an unknown argument", {"run", "--bogus", "--help"}, kRunHelp, "", 0},
      {"smoke help", {"broker-smoke", "-h"}, kSmokeHelp, "", 0},
      {"smoke help after a bad hold", {"broker-smoke", "--hold-seconds", "0", "help"},
       kSmokeHelp, "", 0},
      {"texts need no home", {"--version"}, "nolvad 0.6.0\n", "", 0, Home::Unset},
      {"run help needs no home", {"run", "-h"}, kRunHelp, "", 0, Home::Unset},
  });
}

TEST(Nolvad, RefusesWhatItDoesNotKnow) {
  check({
      {"help with more", {"--help", "extra"}, "", refused("unknown argument: --help"), 2},
      {"version with more", {"--version", "x"}, "", refused("unknown argument: --version"), 2},
      {"protocol version with more", {"--protocol-version", "1"}, "",
       refused("unknown argument: --protocol-version"), 2},
      {"unknown command", {"serve"}, "", refused("unknown argument: serve"), 2},
      {"commands are case-sensitive", {"Run"}, "", refused("unknown argument: Run"), 2},
      {"empty argument", {""}, "", refused("unknown argument: "), 2},
      {"login", {"login"}, "", refused("nolvad does not support login"), 2},
      {"login with options", {"login", "--backend-url", "x"}, "",
       refused("nolvad does not support login"), 2},
      {"login with help", {"login", "--help"}, "", refused("nolvad does not support login"), 2},
      {"not UTF-8", {"\xff"}, "", refused("unknown argument: \xef\xbf\xbd"), 2},
      {"not UTF-8 after run", {"run", "--broker-url", "ws://h/\xc3("}, "",
       refused("unknown argument: ws://h/\xef\xbf\xbd("), 2},
      {"not UTF-8 beside help", {"--help", "\xed\xa0\x80"}, "",
       refused("unknown argument: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"), 2},
  });
}

TEST(Nolvad, ReportsUsageErrorsWithTheCommandsHelp) {
  check({
      {"run url without value", {"run", "--broker-url"}, "",
       run_usage("--broker-url requires a value"), 2},
      {"unknown run argument", {"run", "--bogus"}, "", run_usage("unknown run argument: --bogus"),
       2},
      {"smoke option given to run", {"run", "--hold-seconds", "5"}, "",
       run_usage("unknown run argument: --hold-seconds"), 2},
      {"unknown smoke argument", {"broker-smoke", "--bogus"}, "",
       smoke_usage("unknown broker-smoke argument: --bogus"), 2},
      {"smoke url without value", {"broker-smoke", "--broker-url"}, "",
       smoke_usage("--broker-url requires a value"), 2},
      {"hold without value", {"broker-smoke", "--hold-seconds"}, "",
       smoke_usage("--hold-seconds requires a value"), 2},
      {"usage errors need no home", {"run", "--bogus"}, "",
       run_usage("unknown run argument: --bogus"), 2, Home::Unset},
  });
}

TEST(Nolvad, ChecksHoldSeconds) {
  const std::string positive = smoke_usage("--hold-seconds must be a positive integer");
  // A valid hold gets past parsing to the configuration, which has no credentials here.
  const std::string accepted = kNoCredentials + "\n";
  check({
      {"empty", {"broker-smoke", "--hold-seconds", ""}, "", positive, 2},
      {"empty joined", {"broker-smoke", "--hold-seconds="}, "", positive, 2},
      {"zero", {"broker-smoke", "--hold-seconds", "0"}, "",
       smoke_usage("--hold-seconds must be greater than zero"), 2},
      {"negative", {"broker-smoke", "--hold-seconds", "-3"}, "", positive, 2},
      {"letters", {"broker-smoke", "--hold-seconds", "abc"}, "", positive, 2},
      {"lone plus", {"broker-smoke", "--hold-seconds", "+"}, "", positive, 2},
      {"beyond 64 bits", {"broker-smoke", "--hold-seconds", "18446744073709551616"}, "", positive,
       2},
      {"plus seven", {"broker-smoke", "--hold-seconds", "+7"}, "", accepted, 1},
      {"joined seven", {"broker-smoke", "--hold-seconds=7"}, "", accepted, 1},
      {"default", {"broker-smoke"}, "", accepted, 1},
  });
}

TEST(Nolvad, ResolvesTheConfigurationBeforeRunning) {
  const std::string no_home = "home directory is not available\n";
  check({
      {"run without HOME", {"run"}, "", no_home, 1, Home::Unset},
      {"no arguments without HOME", {}, "", no_home, 1, Home::Unset},
      {"smoke without HOME", {"broker-smoke"}, "", no_home, 1, Home::Unset},
      {"no arguments is run", {}, "", daemon_fatal(kNoCredentials), 1},
      {"run", {"run"}, "", daemon_fatal(kNoCredentials), 1},
      {"run with an empty url", {"run", "--broker-url="}, "", daemon_fatal(kNoCredentials), 1},
      {"run with a url", {"run", "--broker-url", "ws://127.0.0.1:9/"}, "",
       daemon_fatal(kNoCredentials), 1},
      {"smoke prints its error once", {"broker-smoke", "--broker-url=ws://127.0.0.1:9/"}, "",
       kNoCredentials + "\n", 1},
  });
}

TEST(Nolvad, StopsOnABrokenConfigurationWithTheFileAndTheReason) {
  struct FileCase {
    std::string name;
    std::string settings, credentials;  // empty: no such file
    std::string want_message;           // "{dir}" stands for the configuration directory
  };
  const std::string creds = R"({"machineId":"m1","userId":"u1","credential":"c"})";
  const std::vector<FileCase> cases = {
      {"settings without logLevel",
       R"({"environment":"production","registeredWorkspaceRoots":[]})", creds,
       "failed to parse {dir}/settings.json: missing field `logLevel`"},
      {"unknown log level",
       R"({"environment":"production","logLevel":"verbose","registeredWorkspaceRoots":[]})",
       creds,
       "failed to parse {dir}/settings.json: unknown variant `verbose`, expected one of "
       "`trace`, `debug`, `info`, `warn`, `error`"},
      {"credentials without credential", "", R"({"machineId":"m1","userId":"u1"})",
       "failed to parse {dir}/credentials.json: missing field `credential`"},
      {"credentials without user", "", R"({"machineId":"m1","credential":"c"})",
       "machine credentials are missing user ID"},
      {"credentials not UTF-8", "", "{\"machineId\":\"\xff\"}",
       "failed to access {dir}/credentials.json: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (!c.settings.empty()) home.write("settings.json", c.settings);
    if (!c.credentials.empty()) home.write("credentials.json", c.credentials);
    std::string message = c.want_message;
    if (auto at = message.find("{dir}"); at != std::string::npos) {
      message.replace(at, 5, home.config_dir().string());
    }
    auto run = run_nolvad({"run"}, home.path());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, daemon_fatal(message));
    EXPECT_EQ(run.status, 1);

    auto smoke = run_nolvad({"broker-smoke"}, home.path());
    EXPECT_EQ(smoke.out, "");
    EXPECT_EQ(smoke.err, message + "\n");
    EXPECT_EQ(smoke.status, 1);
  }
}

// With usable configuration the daemon gets as far as the broker; nothing listens on the
// port, so the run ends with a WebSocket failure, written as a log line and then bare.
TEST(Nolvad, ABrokerFailureEndsTheRunWithStatusOne) {
  // A bound socket that never listens: connecting to it is refused, and the port stays ours.
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/daemon";

  TempHome home;
  home.write("credentials.json",
             R"({"machineId":"m1","userId":"u1","credential":"secret-credential"})");

  auto run = run_nolvad({"run", "--broker-url", url}, home.path());
  EXPECT_EQ(run.status, 1);
  auto cut = run.err.find('\n');
  ASSERT_NE(cut, std::string::npos) << run.err;
  std::string first = run.err.substr(0, cut);
  std::string rest = run.err.substr(cut + 1);
  ASSERT_THAT(first, ::testing::StartsWith("[daemon] fatal error=broker websocket failed: "));
  EXPECT_EQ(rest, first.substr(std::string("[daemon] fatal error=").size()) + "\n");
  EXPECT_THAT(run.out + run.err, ::testing::Not(::testing::HasSubstr("secret-credential")));

  auto smoke = run_nolvad({"broker-smoke", "--broker-url", url}, home.path());
  EXPECT_EQ(smoke.status, 1);
  EXPECT_THAT(smoke.err, ::testing::StartsWith("broker websocket failed: "));
  EXPECT_THAT(smoke.err, ::testing::Not(::testing::HasSubstr("[daemon] fatal")));
  EXPECT_EQ(std::count(smoke.err.begin(), smoke.err.end(), '\n'), 1) << smoke.err;
  EXPECT_THAT(smoke.out + smoke.err, ::testing::Not(::testing::HasSubstr("secret-credential")));
}

// A reader that went away must not change what the exit status says.
TEST(Nolvad, IgnoresOutputItCannotWrite) {
  TempHome home;
  struct StatusCase {
    std::string name;
    Args args;
    int want_status;
  };
  const std::vector<StatusCase> cases = {
      {"version", {"--version"}, 0},
      {"help", {"--help"}, 0},
      {"run help", {"run", "--help"}, 0},
      {"refusal", {"--bogus"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run_nolvad(c.args, home.path(), Stdout::Closed);
    EXPECT_EQ(got.status, c.want_status);
  }
}

}  // namespace
