// The client against the real Codex CLI (the npm package @openai/codex, at the pinned
// version): the operations that need no model. The program runs with its home in a scratch
// folder of the build tree and inside a network namespace of its own, so it reaches nothing
// beyond loopback. Skipped, with the reason, when npm, the package or the namespace is not
// to be had.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "support.hpp"
#include "workspace/workspace.hpp"

namespace nolva::codex_app_server {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const fs::path kScratch = NOLVA_TEST_SCRATCH_DIR;
const fs::path kPrefix = kScratch / "codex-cli";
constexpr std::string_view kVersion = NOLVA_CODEX_CLI_VERSION;

Result<platform::CapturedOutput, platform::ProcessError> run(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  return platform::run_captured(options);
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// The real program, installed once into the build tree; why not, when it cannot be had.
struct RealCodex {
  fs::path program;
  std::string skip_reason;
};

RealCodex install_real_codex() {
  // ctest runs each test in a process of its own, possibly side by side: one installs at a time.
  fs::create_directories(kPrefix);
  platform::UniqueFd lock(
      ::open((kPrefix / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return {{}, "cannot lock the install folder"};
  fs::path bin = kPrefix / "node_modules" / ".bin" / "codex";
  std::string manifest = read_file(kPrefix / "node_modules" / "@openai" / "codex" / "package.json");
  if (!fs::exists(bin) ||
      manifest.find("\"version\": \"" + std::string(kVersion) + "\"") == std::string::npos) {
    auto npm = run({"npm", "--version"});
    if (!npm || !npm->status.success()) return {{}, "npm is not available"};
    auto installed = run({"npm", "install", "--prefix", kPrefix.string(), "--no-audit", "--no-fund",
                          "--loglevel=error", "@openai/codex@" + std::string(kVersion)});
    if (!installed || !installed->status.success())
      return {{},
              "npm could not install @openai/codex@" + std::string(kVersion) + ": " +
                  (installed ? installed->stderr_bytes : installed.error().message())};
    if (!fs::exists(bin)) return {{}, "the package installed no codex program"};
  }
  // Loopback only: a network namespace of its own (as root, or through a user namespace).
  std::vector<std::string> confine;
  for (auto attempt :
       {std::vector<std::string>{"unshare", "-n"}, std::vector<std::string>{"unshare", "-rn"}}) {
    auto probe = attempt;
    probe.push_back("true");
    if (auto r = run(probe); r && r->status.success()) {
      confine = attempt;
      break;
    }
  }
  if (confine.empty())
    return {{}, "no network namespace (unshare -n) to keep the real codex off the network"};
  fs::path wrapper = kScratch / "confined-bin" / "codex";
  fs::create_directories(wrapper.parent_path());
  std::string script = "#!/bin/sh\nexec";
  for (const auto& word : confine) script += " " + word;
  script += " -- " + quoted(fs::absolute(bin).string()) + " \"$@\"\n";
  write_file(wrapper, script);
  fs::permissions(wrapper, fs::perms::owner_all);
  return {wrapper, {}};
}

/// pids of live processes whose environment holds `entry` (KEY=value).
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string env = read_file(fs::path("/proc") / e->d_name / "environ");
    for (std::size_t at = 0; at < env.size();) {
      auto end = env.find('\0', at);
      if (env.compare(at, end - at, entry) == 0 && !testing::process_gone(pid)) out.push_back(pid);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  ::closedir(proc);
  return out;
}

class RealCodexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { real_ = new RealCodex(install_real_codex()); }
  static void TearDownTestSuite() {
    delete real_;
    real_ = nullptr;
  }
  void SetUp() override {
    if (!real_->skip_reason.empty()) GTEST_SKIP() << real_->skip_reason;
    fs::create_directories(root_);
    log_fd_ = ::open((home_.path() / "app-server-stderr.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    command_.program = real_->program.string();
    command_.env = {{"HOME", home_.path().string()}, {"CODEX_HOME", home_.path().string()}};
    command_.log_fd = log_fd_;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << read_file(home_.path() / "app-server-stderr.log");
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  static inline RealCodex* real_ = nullptr;
  TempDir home_{kScratch / "homes"};
  fs::path root_ = home_.path() / "workspace";
  int log_fd_ = -1;
  AppServerCommand command_;
};

TEST_F(RealCodexTest, CreateReadResumeAndList) {
  const std::string ws = workspace::workspace_id("machine-1", root_);
  auto created = create_codex_thread(ws, root_, "  Real title \n", std::nullopt, command_);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(created->id.empty());
  EXPECT_EQ(created->title, "Real title");
  EXPECT_EQ(created->workspace_id, ws);
  EXPECT_EQ(created->status, protocol::AssistantThreadStatus::Idle);
  EXPECT_EQ(created->updated_at.rfind("unix:", 0), 0u) << created->updated_at;
  EXPECT_TRUE(created->model.has_value());
  EXPECT_TRUE(created->items.empty());
  EXPECT_FALSE(created->active_turn_id);

  {
    // What a turn's child does first, on a child of its own.
    auto client = CodexAppServerClient::spawn(command_);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(client->initialize());
    std::string id = client->next_request_id("thread_resume");
    auto resumed =
        client->request(id, {{"id", id},
                             {"method", "thread/resume"},
                             {"params", {{"threadId", created->id}, {"cwd", root_.string()}}}});
    ASSERT_TRUE(resumed) << resumed.error().message();
    auto read = client->read_thread(created->id);
    ASSERT_TRUE(read) << read.error().message();
    auto mapped = map_codex_thread_with_limits(ws, *read, {});
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->id, created->id);
    EXPECT_EQ(mapped->title, "Real title");
  }

  fs::path other = home_.path() / "other";
  fs::create_directories(other);
  auto listed = load_workspace_threads("machine-1", {root_, other}, command_);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& [root, threads] : *listed) {
    EXPECT_LE(threads.size(), 5u);
    for (const auto& t : threads)
      EXPECT_EQ(t.workspace_id, workspace::workspace_id("machine-1", root));
  }
  // This version lists only threads that hold a user message, so a thread whose first turn has
  // not run yet is neither listed nor found for a snapshot.
  EXPECT_TRUE(listed->at(root_).empty());
  auto snapshot = load_thread_snapshot("machine-1", root_, created->id, std::nullopt, command_);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_FALSE(snapshot->has_value());

  // Every child, and whatever it started, is gone once its operation has returned.
  EXPECT_TRUE(processes_with("CODEX_HOME=" + home_.path().string()).empty());
}

TEST_F(RealCodexTest, RequestsItDoesNotKnowAreErrors) {
  auto client = CodexAppServerClient::spawn(command_);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->initialize());
  auto read = client->read_thread("00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CodexAppServerError::Kind::Request);
  EXPECT_EQ(
      read.error().message().rfind("Codex app-server request nolva_thread_read_2 failed: ", 0), 0u)
      << read.error().message();
}

}  // namespace
}  // namespace nolva::codex_app_server
