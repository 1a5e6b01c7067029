#include "workspace/workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "git_state/temp_repo.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8_text.hpp"

namespace nolva::workspace {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TempRepo;
using testing_support::write_file;
using ::testing::StartsWith;

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(WorkspaceId, IsSipHashOfMachineAndRoot) {
  EXPECT_EQ(workspace_id("m1", "/tmp/repo"), "workspace_11196c366348a3a0");
  EXPECT_EQ(workspace_id("m1", "/tmp/repo"), workspace_id("m1", "/tmp/repo"));
  EXPECT_NE(workspace_id("m2", "/tmp/repo"), workspace_id("m1", "/tmp/repo"));
  EXPECT_NE(workspace_id("m1", "/tmp/repo2"), workspace_id("m1", "/tmp/repo"));
  // The separator keeps the two parts apart: "m1" + "/x" is not "m1/" + "x".
  EXPECT_NE(workspace_id("m1", "/x"), workspace_id("m1/", "x"));
  // A root that is not UTF-8 is hashed as its text with U+FFFD in place of the bad byte.
  EXPECT_EQ(workspace_id("m1", "/tmp/caf\xE9"), workspace_id("m1", "/tmp/caf\xEF\xBF\xBD"));
  for (auto machine : {"", "m", "machine-with-a-long-identifier"}) {
    auto id = workspace_id(machine, "/");
    ASSERT_EQ(id.size(), 26u) << id;
    EXPECT_TRUE(id.starts_with("workspace_")) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 10), std::string::npos) << id;
  }
}

TEST(WorkspaceDisplayName, IsTheLastNormalComponent) {
  struct Case {
    std::string_view root, want;
  };
  const Case cases[] = {
      {"/tmp/repo", "repo"},      {"/tmp/repo/", "repo"},     {"/tmp/repo/.", "repo"},
      {"/", "Workspace"},         {"", "Workspace"},          {"/tmp/..", "Workspace"},
      {".", "Workspace"},         {"relative", "relative"},   {"/w/caf\xC3\xA9", "caf\xC3\xA9"},
      {"/w/caf\xE9", "Workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(workspace_display_name(std::string(c.root)), c.want);
  }
}

class AddWorkspace : public ::testing::Test {
 protected:
  TempRepo repo;
  TempDir home;
  config::NolvaPaths paths{home.path() / "config"};

  fs::path settings_file() const { return paths.settings_path(); }
  std::string root_text() const { return repo.root().string(); }

  // A settings file some other tool wrote, with its own spacing and an extra root.
  std::string seed_settings(const std::vector<std::string>& roots) {
    std::string text = "{\"environment\":\"production\",\"logLevel\":\"warn\","
                       "\"registeredWorkspaceRoots\":[";
    for (std::size_t i = 0; i < roots.size(); ++i)
      text += (i ? ",\"" : "\"") + roots[i] + "\"";
    text += "]}";
    write_file(settings_file(), text);
    return text;
  }

  std::vector<fs::path> registered() const {
    auto settings = paths.read_settings();
    EXPECT_TRUE(settings) << settings.error().message();
    return settings ? settings->registered_workspace_roots : std::vector<fs::path>{};
  }
};

TEST_F(AddWorkspace, SubdirectoryRegistersTheTopLevelOnce) {
  fs::create_directories(repo.at("src/deep"));
  auto first = add_workspace(paths, repo.at("src/deep"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->root, repo.root());
  EXPECT_TRUE(first->added);
  EXPECT_EQ(registered(), std::vector<fs::path>{repo.root()});

  auto written = slurp(settings_file());
  ASSERT_TRUE(written);
  for (const auto& again : {repo.root(), repo.at("src"), fs::path(root_text() + "/"),
                            fs::path(root_text() + "/src/..")}) {
    SCOPED_TRACE(again.string());
    auto r = add_workspace(paths, again);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->root, repo.root());
    EXPECT_FALSE(r->added);
    EXPECT_EQ(slurp(settings_file()), written);
  }
}

TEST_F(AddWorkspace, RegisteredSpellingIsComparedComponentByComponent) {
  for (const auto& spelling : {root_text() + "/", root_text() + "//", "/" + root_text()}) {
    SCOPED_TRACE(spelling);
    auto before = seed_settings({"/elsewhere", spelling});
    auto r = add_workspace(paths, repo.root());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->added);
    EXPECT_EQ(slurp(settings_file()), before);
  }
}

TEST_F(AddWorkspace, AppendsToTheRootsAlreadyThere) {
  seed_settings({"/elsewhere"});
  auto r = add_workspace(paths, repo.root());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->added);
  EXPECT_EQ(registered(), (std::vector<fs::path>{"/elsewhere", repo.root()}));
  auto settings = paths.read_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->environment, config::Environment::Production);
}

TEST_F(AddWorkspace, PathThroughASymlinkRegistersTheResolvedRoot) {
  fs::create_directories(repo.at("sub"));
  fs::create_directory_symlink(repo.at("sub"), home.path() / "link");
  auto r = add_workspace(paths, home.path() / "link");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->root, repo.root());
  EXPECT_EQ(registered(), std::vector<fs::path>{repo.root()});
}

TEST_F(AddWorkspace, FailuresNameThePathAndLeaveSettingsAlone) {
  repo.write("file.txt", "not a directory\n");
  fs::create_directories(repo.at("sub"));
  fs::create_directories(home.path() / "plain");
  TempDir outside;
  // git's own words for a directory outside any repository, as the error must carry them.
  auto git_says = platform::run_captured(
      {.argv = {"git", "-C", outside.path().string(), "rev-parse", "--show-toplevel"}});
  ASSERT_TRUE(git_says);
  std::string not_a_repo(platform::trim_unicode_whitespace(git_says->stderr_bytes));
  ASSERT_THAT(not_a_repo, StartsWith("fatal: not a git repository"));

  struct Case {
    std::string_view name;
    fs::path path;
    WorkspaceError::Kind kind;
    std::string want;
  };
  const Case cases[] = {
      {"regular file, named canonically", repo.at("sub/../file.txt"),
       WorkspaceError::Kind::NotDirectory, root_text() + "/file.txt is not a directory"},
      {"missing component before ..", repo.at("nowhere/../file.txt"), WorkspaceError::Kind::Access,
       "failed to access " + root_text() + "/nowhere/../file.txt: No such file or directory"},
      {"regular file", fs::path(root_text() + "//file.txt"), WorkspaceError::Kind::NotDirectory,
       root_text() + "/file.txt is not a directory"},
      {"missing path, named as given", "nolva-no-such-dir/x", WorkspaceError::Kind::Access,
       "failed to access nolva-no-such-dir/x: No such file or directory"},
      {"empty path", "", WorkspaceError::Kind::Access,
       "failed to access : No such file or directory"},
      {"outside any repository", outside.path(), WorkspaceError::Kind::NotGitWorkTree,
       outside.path().string() + " is not inside a git working tree: " + not_a_repo},
  };
  for (bool with_settings : {false, true}) {
    std::optional<std::string> before;
    if (with_settings) before = seed_settings({"/elsewhere"});
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_settings ? ", settings present" : ""));
      auto r = add_workspace(paths, c.path);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(slurp(settings_file()), before);
    }
  }
}

TEST_F(AddWorkspace, BrokenSettingsFileIsAConfigErrorAndStaysAsItWas) {
  write_file(settings_file(), "{\"environment\":\"development\"}");
  auto r = add_workspace(paths, repo.root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WorkspaceError::Kind::Config);
  EXPECT_THAT(r.error().message(),
              StartsWith("failed to parse " + settings_file().string() + ": missing field `logLevel`"));
  EXPECT_EQ(r.error().message(), r.error().config.message());
  EXPECT_EQ(slurp(settings_file()), "{\"environment\":\"development\"}");
}

TEST_F(AddWorkspace, MissingGitProgramIsAnAccessError) {
  TempDir empty;
  std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  auto r = add_workspace(paths, repo.root());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WorkspaceError::Kind::Access);
  EXPECT_EQ(r.error().message(), "failed to access " + root_text() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST(WorkspaceError, Messages) {
  using Kind = WorkspaceError::Kind;
  EXPECT_EQ((WorkspaceError{Kind::NotGitWorkTree, {}, "/w", "", {}}).message(),
            "/w is not inside a git working tree");
  EXPECT_EQ((WorkspaceError{Kind::NotGitWorkTree, {}, "/w", "git did not return a workspace root", {}})
                .message(),
            "/w is not inside a git working tree: git did not return a workspace root");
  EXPECT_EQ((WorkspaceError{Kind::NonUtf8GitOutput, {}, "/w",
                            "invalid utf-8 sequence of 1 bytes from index 0", "\xFF"})
                .message(),
            "git returned non-UTF-8 output while inspecting /w: invalid utf-8 sequence of 1 bytes "
            "from index 0");
}

// Whether some process waits for a flock on the file with this inode, as /proc/locks shows.
bool flock_waiter_on(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string suffix = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line))
    if (line.find("-> FLOCK") != std::string::npos && line.find(suffix) != std::string::npos)
      return true;
  return false;
}

// Another daemon registering a root while this one is between its read and its write must
// not lose that root: the add waits for the lock, then reads afresh.
TEST_F(AddWorkspace, WaitsForTheSettingsLockAndKeepsTheOtherWritersRoot) {
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "needs /proc/locks";
  seed_settings({});
  fs::path lock_path = settings_file();
  lock_path += ".lock";
  platform::UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(held.get(), &st), 0);

  std::optional<Result<AddedWorkspace, WorkspaceError>> result;
  std::thread adder([&] { result = add_workspace(paths, repo.root()); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool waiting = false;
  while (!(waiting = flock_waiter_on(st.st_ino)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // The other writer's turn: it registers its own root while holding the lock.
  auto settings = paths.read_settings();
  ASSERT_TRUE(settings);
  settings->registered_workspace_roots.push_back("/other/daemon/root");
  ASSERT_TRUE(paths.write_settings(*settings));
  held.reset();
  adder.join();

  EXPECT_TRUE(waiting) << "add_workspace never waited for the lock";
  ASSERT_TRUE(result && *result) << (result ? result->error().message() : "no result");
  EXPECT_TRUE((*result)->added);
  EXPECT_EQ(registered(), (std::vector<fs::path>{"/other/daemon/root", repo.root()}));
}

TEST(WorkspaceSnapshotEnvelope, CarriesTheGitStateAndTheThreads) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  repo.write("a.txt", "changed\n");
  protocol::AssistantThread thread;
  thread.id = "thr_1";
  thread.title = "A thread";

  auto envelope = workspace_snapshot_envelope("m1", repo.root(), {thread});
  std::string id = workspace_id("m1", repo.root());
  EXPECT_EQ(envelope.v, 1);
  EXPECT_EQ(envelope.id, "msg_" + id + "_snapshot");
  EXPECT_TRUE(std::holds_alternative<protocol::route::AllUserUis>(envelope.to));
  auto* update = std::get_if<protocol::WorkspaceStateUpdated>(&envelope.content);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->workspace_id, id);
  EXPECT_EQ(update->machine_id, "m1");
  EXPECT_EQ(update->root_path, repo.root().string());
  EXPECT_EQ(update->display_name, repo.root().filename().string());
  EXPECT_EQ(update->git_status, (protocol::GitStatus{"main", repo.head(), true}));
  ASSERT_EQ(update->changed_files.size(), 1u);
  EXPECT_EQ(update->changed_files[0].path, "a.txt");
  EXPECT_EQ(update->assistant_threads, std::vector<protocol::AssistantThread>{thread});
}

TEST(WorkspaceSnapshotEnvelope, UnreadableGitStateIsNullNotAFailure) {
  TempDir plain;
  auto envelope = workspace_snapshot_envelope("m1", plain.path(), {});
  auto* update = std::get_if<protocol::WorkspaceStateUpdated>(&envelope.content);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->git_status, std::nullopt);
  EXPECT_TRUE(update->changed_files.empty());
  EXPECT_TRUE(update->assistant_threads.empty());
  EXPECT_EQ(envelope.id, "msg_" + workspace_id("m1", plain.path()) + "_snapshot");
  EXPECT_THAT(protocol::encode_envelope(envelope),
              ::testing::HasSubstr(",\"gitStatus\":null,\"changedFiles\":[],\"assistantThreads\":[]"));
}

}  // namespace
}  // namespace nolva::workspace
