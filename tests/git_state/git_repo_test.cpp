#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "git_state/git_state.hpp"
#include "git_state/temp_repo.hpp"

namespace nolva::git_state {
namespace {

namespace fs = std::filesystem;
using protocol::ChangedFile;
using protocol::FileStatus;
using testing_support::TempDir;
using testing_support::TempRepo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ChangedFile entry(std::string path, FileStatus status, bool staged, bool unstaged,
                  bool untracked = false, std::optional<std::string> old_path = std::nullopt) {
  return ChangedFile{std::move(path), std::move(old_path), status, staged, unstaged, untracked};
}

// Puts PATH back when the test that emptied it ends.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = ::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

// git replaces the index by renaming index.lock over it: a write shows as a new inode.
struct IndexStamp {
  ino_t inode;
  fs::file_time_type mtime;
  bool operator==(const IndexStamp&) const = default;
};

IndexStamp index_stamp(const TempRepo& repo) {
  struct stat st {};
  EXPECT_EQ(::stat(repo.at(".git/index").c_str(), &st), 0);
  return {st.st_ino, fs::last_write_time(repo.at(".git/index"))};
}

TEST(WorkspaceGitState, ReportsEveryKindOfChangeInGitsOrder) {
  TempRepo repo;
  for (auto name : {"both.txt", "deleted.txt", "modified.txt", "old.txt", "removed.txt",
                    "staged.txt"})
    repo.write(name, std::string(name) + " original content\n");
  repo.commit_all();
  repo.write("both.txt", "staged\n");
  repo.git({"add", "both.txt"});
  repo.write("both.txt", "and then unstaged\n");
  fs::remove(repo.at("deleted.txt"));
  repo.write("modified.txt", "changed\n");
  repo.git({"mv", "old.txt", "renamed.txt"});
  repo.git({"rm", "-q", "removed.txt"});
  repo.write("staged.txt", "changed and staged\n");
  repo.write("added.txt", "new\n");
  repo.git({"add", "staged.txt", "added.txt"});
  repo.write("notes/todo.md", "untracked\n");
  repo.write("untracked.txt", "untracked\n");

  auto state = workspace_git_state(repo.root());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->branch, "main");
  EXPECT_EQ(state->head_sha, repo.head());
  EXPECT_TRUE(state->dirty);
  using enum FileStatus;
  std::vector<ChangedFile> want = {
      entry("added.txt", Added, true, false),
      entry("both.txt", Modified, true, true),
      entry("deleted.txt", Deleted, false, true),
      entry("modified.txt", Modified, false, true),
      entry("removed.txt", Deleted, true, false),
      entry("renamed.txt", Renamed, true, false, false, "old.txt"),
      entry("staged.txt", Modified, true, false),
      entry("notes/", Untracked, false, true, true),
      entry("untracked.txt", Untracked, false, true, true),
  };
  EXPECT_EQ(state->changed_files, want);
}

TEST(WorkspaceGitState, ReportsACopyWithItsSource) {
  TempRepo repo;
  repo.git({"config", "status.renames", "copies"});
  repo.write("orig.txt", "a line long enough for git to see a copy of it\n");
  repo.commit_all();
  repo.write("orig.txt", "a line long enough for git to see a copy of it\nmore\n");
  repo.write("copy.txt", "a line long enough for git to see a copy of it\n");
  repo.git({"add", "-A"});
  auto state = workspace_git_state(repo.root());
  ASSERT_TRUE(state) << state.error().message();
  using enum FileStatus;
  std::vector<ChangedFile> want = {
      entry("copy.txt", Modified, true, false, false, "orig.txt"),
      entry("orig.txt", Modified, true, false),
  };
  EXPECT_EQ(state->changed_files, want);
}

TEST(WorkspaceGitState, CleanRepositoryIsNotDirty) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  auto state = workspace_git_state(repo.root());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->branch, "main");
  EXPECT_FALSE(state->dirty);
  EXPECT_TRUE(state->changed_files.empty());
}

TEST(WorkspaceGitState, DetachedHeadIsNamedHead) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  repo.git({"checkout", "-q", "--detach"});
  auto state = workspace_git_state(repo.root());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->branch, "HEAD");
  EXPECT_EQ(state->head_sha, repo.head());
}

TEST(WorkspaceGitState, RepositoryWithoutACommitHasNoHead) {
  TempRepo repo;
  repo.write("first.txt", "a\n");
  auto state = workspace_git_state(repo.root());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->head_sha, std::nullopt);
  EXPECT_EQ(state->branch, std::nullopt);
  EXPECT_EQ(state->changed_files,
            std::vector<ChangedFile>{entry("first.txt", FileStatus::Untracked, false, true, true)});
}

TEST(WorkspaceGitState, DirectoryThatStoppedBeingARepositoryFails) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  fs::remove_all(repo.at(".git"));
  auto state = workspace_git_state(repo.root());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, GitStateError::Kind::GitFailed);
  EXPECT_THAT(state.error().message(),
              StartsWith(repo.root().string() + ": git failed: fatal: not a git repository"));
  // Outside a repository git diff falls back to comparing two paths and says so.
  auto diff = read_workspace_diff(repo.root(), "a.txt");
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().kind, GitStateError::Kind::GitFailed);
  EXPECT_THAT(diff.error().message(), StartsWith(repo.root().string() + ": git failed: "));
  EXPECT_THAT(diff.error().message(), HasSubstr("Not a git repository"));
}

TEST(WorkspaceGitState, MissingGitProgramIsAnIoError) {
  TempRepo repo;
  TempDir empty;
  ScopedPath path(empty.path().string());
  auto state = workspace_git_state(repo.root());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, GitStateError::Kind::Io);
  EXPECT_EQ(state.error().message(), repo.root().string() + ": No such file or directory");
  auto diff = read_workspace_diff(repo.root(), "a.txt");
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().message(), repo.root().string() + ": No such file or directory");
}

// git status refreshes stale stat data in the index and, unless told not to, writes the
// index back under index.lock; a user's `git commit` running at that moment then fails.
TEST(WorkspaceGitState, NeverTakesTheIndexLock) {
  TempRepo repo;
  for (int i = 0; i < 20; ++i) repo.write("f" + std::to_string(i) + ".txt", "x\n");
  repo.commit_all();
  auto make_index_stale = [&] {
    // Same content, new timestamps: only the index's cached stat data is out of date.
    for (int i = 0; i < 20; ++i) {
      auto p = repo.at("f" + std::to_string(i) + ".txt");
      fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
    }
  };

  make_index_stale();
  auto before = index_stamp(repo);
  ASSERT_TRUE(workspace_git_state(repo.root()));
  EXPECT_TRUE(index_stamp(repo) == before) << "the daemon's status rewrote the index";

  // The control: a plain `git status` does rewrite it, so the check above can fail.
  repo.git({"status", "--porcelain=v1", "-z"});
  EXPECT_FALSE(index_stamp(repo) == before) << "git status left the index alone anyway";

  // A lock held by someone else is neither disturbed nor an obstacle.
  make_index_stale();
  testing_support::write_file(repo.at(".git/index.lock"), "");
  auto state = workspace_git_state(repo.root());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->dirty);
  EXPECT_TRUE(fs::exists(repo.at(".git/index.lock")));
}

class ReadWorkspaceFile : public ::testing::Test {
 protected:
  TempRepo repo;
  std::string root_text() const { return repo.root().string(); }
};

TEST_F(ReadWorkspaceFile, ReadsFilesByNormalisedPath) {
  repo.write("a", "alpha\n");
  repo.write("src/main.c", "int main;\n");
  fs::create_symlink("src/main.c", repo.at("link.c"));
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {{"a", "alpha\n"}, {"./a", "alpha\n"}, {"./src//main.c", "int main;\n"},
                        {"link.c", "int main;\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = read_workspace_file(repo.root(), c.path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, c.want);
    EXPECT_FALSE(r->truncated);
  }
}

TEST_F(ReadWorkspaceFile, RefusesUnsafePathsBeforeTouchingTheDisk) {
  for (std::string_view path : {"/etc/passwd", "../x", "a/../b", "", "."}) {
    SCOPED_TRACE(path);
    auto r = read_workspace_file(repo.root(), path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsafe workspace-relative path: " + std::string(path));
    auto d = read_workspace_diff(repo.root(), path);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "unsafe workspace-relative path: " + std::string(path));
  }
}

TEST_F(ReadWorkspaceFile, ReportsWhatCannotBeRead) {
  fs::create_directories(repo.at("dir"));
  ASSERT_EQ(::mkfifo(repo.at("fifo").c_str(), 0600), 0);
  fs::create_symlink("nowhere", repo.at("dangling"));
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"missing.txt", "/missing.txt: No such file or directory"},
      {"dangling", "/dangling: No such file or directory"},
      {"dir", "/dir: is not a regular file"},
      // Opened without waiting for a writer, then refused: the loop thread never blocks.
      {"fifo", "/fifo: is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = read_workspace_file(repo.root(), c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitStateError::Kind::Io);
    EXPECT_EQ(r.error().message(), root_text() + std::string(c.want));
  }
}

TEST_F(ReadWorkspaceFile, KeepsAtMostTheLimit) {
  const std::string limit(kTextLimit, 'x');
  struct Case {
    std::string_view name;
    std::string content, want;
    bool truncated;
  };
  const Case cases[] = {
      {"exactly the limit", limit, limit, false},
      {"one byte more", limit + "y", limit, true},
      {"far larger", limit + std::string(3 * kTextLimit, 'z'), limit, true},
      {"character across the cut", limit.substr(1) + "\xE2\x82\xAC", limit.substr(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo.write("f.txt", c.content);
    auto r = read_workspace_file(repo.root(), "f.txt");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text.size(), c.want.size());
    EXPECT_TRUE(r->text == c.want);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

// A file may hold more than fstat said (it grew, or the kernel does not know its size, as
// for /proc files): what is there is read all the same.
TEST_F(ReadWorkspaceFile, ReadsPastTheSizeTheFileReported) {
  fs::create_symlink("/proc/self/status", repo.at("status"));
  auto r = read_workspace_file(repo.root(), "status");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->text, HasSubstr("Name:"));
  EXPECT_THAT(r->text, HasSubstr("Pid:"));
  EXPECT_FALSE(r->truncated);
}

TEST_F(ReadWorkspaceFile, BinaryContentIsNotText) {
  std::string binary(kTextLimit + 10, '\0');
  binary[100] = '\xFF';
  repo.write("blob.bin", binary);
  auto r = read_workspace_file(repo.root(), "./blob.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GitStateError::Kind::NonUtf8Output);
  EXPECT_EQ(r.error().message(),
            root_text() + "/blob.bin: non-UTF-8 output: invalid utf-8 sequence of 1 bytes from index 100");
}

TEST(ReadWorkspaceDiff, ShowsOnlyUnstagedChangesOfThatPath) {
  TempRepo repo;
  repo.write("a.txt", "one\n");
  repo.write("staged.txt", "one\n");
  repo.write("a*.txt", "star\n");
  repo.write("ab.txt", "ab\n");
  repo.commit_all();
  repo.write("a.txt", "two\n");
  repo.write("staged.txt", "two\n");
  repo.git({"add", "staged.txt"});
  repo.write("a*.txt", "star changed\n");
  repo.write("ab.txt", "ab changed\n");

  auto changed = read_workspace_diff(repo.root(), "./a.txt");
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_THAT(changed->text, HasSubstr("diff --git a/a.txt b/a.txt"));
  EXPECT_THAT(changed->text, HasSubstr("-one\n+two\n"));
  EXPECT_FALSE(changed->truncated);

  auto staged_only = read_workspace_diff(repo.root(), "staged.txt");
  ASSERT_TRUE(staged_only) << staged_only.error().message();
  EXPECT_EQ(staged_only->text, "");

  // A remote path names one file: no glob may widen it to ab.txt.
  auto star = read_workspace_diff(repo.root(), "a*.txt");
  ASSERT_TRUE(star) << star.error().message();
  EXPECT_THAT(star->text, HasSubstr("+star changed"));
  EXPECT_THAT(star->text, ::testing::Not(HasSubstr("ab.txt")));

  // A path that looks like an option stays a path after "--".
  auto option = read_workspace_diff(repo.root(), "--output=x");
  ASSERT_TRUE(option) << option.error().message();
  EXPECT_EQ(option->text, "");
  EXPECT_FALSE(fs::exists(repo.at("x")));
}

}  // namespace
}  // namespace nolva::git_state
