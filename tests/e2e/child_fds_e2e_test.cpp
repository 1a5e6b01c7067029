// What every kind of child the daemon starts inherits: its standard streams and nothing
// else. The broker connection above all must never reach a program Codex or a git hook runs.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.hpp"
#include "fakes/open_fds.hpp"
#include "support/processes.hpp"

namespace nolva::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

class ChildDescriptors : public DaemonTest {
 protected:
  // label -> the first line that child wrote
  std::map<std::string, std::string> lines() const {
    std::map<std::string, std::string> out;
    std::istringstream text(read_file(log_));
    std::string line;
    while (std::getline(text, line)) {
      std::string label = line.substr(0, line.find(' '));
      out.emplace(label, line);
    }
    return out;
  }

  fs::path log_ = work_.path() / "open-fds.log";
};

TEST_F(ChildDescriptors, EveryChildSeesOnlyItsStandardStreams) {
  // The probe runs first on PATH as `git`, and as the shell through SHELL; the fake codex
  // records itself in both modes.
  fs::path shell = work_.path() / "probe-shell";
  fs::create_symlink(NOLVA_FD_PROBE, shell);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  environment_["PATH"] = fs::path(NOLVA_FD_PROBE).parent_path().string() + ":" +
                         NOLVA_FAKE_BIN_DIR + ":" + path;
  environment_["SHELL"] = shell.string();
  environment_["NOLVA_FD_PROBE_GIT"] = NOLVA_REAL_GIT;
  environment_[nolva::fakes::kOpenFdsLog] = log_.string();
  auto repo = make_repo("app");
  std::string workspace = workspace_id_of(repo);
  start({repo});

  json::value reply;
  // The announcement runs git and one app-server child.
  ASSERT_TRUE(next_of_type("workspace.state.updated", &reply));
  // A terminal is open (its master and stop pipe exist) while the job starts.
  send(inbound("c_1", R"({"type":"terminal.create.requested","requestId":"t-1","workspaceId":")" +
                          workspace + R"(","cols":80,"rows":24})"));
  ASSERT_TRUE(next_of_type("terminal.created", &reply));
  send(inbound("e_1", R"({"type":"codex.exec.requested","requestId":"job-1","workspaceId":")" +
                          workspace + R"(","prompt":"hi","timeoutMs":60000})"));
  ASSERT_TRUE(next_of_type("codex.exec.result", &reply));

  const char* kinds[] = {"git", "codex-app-server", "codex-exec", "shell"};
  ASSERT_TRUE(nolva::test::wait_until(
      [&] {
        auto seen = lines();
        for (const char* kind : kinds)
          if (!seen.contains(kind)) return false;
        return true;
      },
      20s))
      << read_file(log_);
  auto seen = lines();
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(nolva::fakes::fds_of_line(seen[kind]), (std::set<int>{0, 1, 2})) << seen[kind];
  }
}

}  // namespace
}  // namespace nolva::testing
