// A workspace's file list: what git shows a user, each path once, exact, and capped.
#include "git_state/git_state.hpp"
#include "git_state/temp_repo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolva::git_state {
namespace {

using ::testing::StartsWith;
using std::string_literals::operator""s;
using testing_support::TempRepo;

TEST(ParseFileList, KeepsEveryPathOnceUpToTheLimit) {
  struct Case {
    std::string_view name;
    std::string input;
    std::size_t limit;
    FileList want;
    std::size_t byte_limit = kFileListByteLimit;
  };
  const Case cases[] = {
      {"empty output", "", 5, {}},
      {"names with spaces and line breaks", "a b.txt\0dir/new\nline\0"s, 5,
       {{"a b.txt", "dir/new\nline"}, false}},
      {"last path without its NUL", "a\0b"s, 5, {{"a", "b"}, false}},
      {"stages of an unmerged path count once", "a\0c\0c\0c\0d\0"s, 5, {{"a", "c", "d"}, false}},
      {"exactly the limit is whole", "a\0b\0"s, 2, {{"a", "b"}, false}},
      {"one past the limit is cut", "a\0b\0c\0"s, 2, {{"a", "b"}, true}},
      {"a repeated stage at the limit is not one more", "a\0b\0b\0"s, 2, {{"a", "b"}, false}},
      {"bytes that are not UTF-8", "caf\xe9.txt\0"s, 5, {{"caf\uFFFD.txt"}, false}},
      // Each path costs its quotes and comma in the list: "ab", is five bytes.
      {"paths that fill the byte budget exactly", "ab\0cd\0"s, 5, {{"ab", "cd"}, false}, 10},
      {"a path past the byte budget is cut", "ab\0cd\0"s, 5, {{"ab"}, true}, 9},
      {"an escaped quote counts twice", "a\"\0"s, 5, {{}, true}, 5},
      {"a control character counts as its escape", "\x01\0"s, 5, {{"\x01"}, false}, 9},
      {"a control character past the budget", "\x01\0"s, 5, {{}, true}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_file_list(c.input, c.limit, c.byte_limit), c.want);
  }
}

TEST(ListWorkspaceFiles, ShowsTrackedAndUntrackedButNeverIgnoredPaths) {
  TempRepo repo;
  repo.write(".gitignore", "*.log\nbuild/\n");
  repo.write("tracked.txt", "a\n");
  repo.commit_all();
  repo.write("tracked.txt", "changed\n");
  repo.write("untracked file.txt", "x");
  repo.write("debug.log", "x");
  repo.write("build/out.o", "x");
  repo.write("src/main.c", "x");

  auto files = list_workspace_files(repo.root());
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (FileList{{"src/main.c", "untracked file.txt", ".gitignore", "tracked.txt"}, false}));

  auto capped = list_workspace_files(repo.root(), 3);
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(*capped, (FileList{{"src/main.c", "untracked file.txt", ".gitignore"}, true}));
}

TEST(ListWorkspaceFiles, AConflictedPathIsListedOnce) {
  TempRepo repo;
  repo.write("both.txt", "base\n");
  repo.commit_all();
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write("both.txt", "theirs\n");
  repo.commit_all();
  repo.git({"checkout", "-q", "main"});
  repo.write("both.txt", "ours\n");
  repo.commit_all();
  // The merge stops on the conflict (and exits 1): the index holds three stages.
  auto merge = platform::run_captured(
      {.argv = {"git", "-C", repo.root().string(), "-c", "user.name=Nolva Test", "-c",
                "user.email=test@example.invalid", "merge", "-q", "other"}});
  ASSERT_TRUE(merge);
  ASSERT_FALSE(merge->status.success());

  auto files = list_workspace_files(repo.root());
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->paths, std::vector<std::string>{"both.txt"});
}

TEST(ListWorkspaceFiles, ADirectoryThatStoppedBeingARepositoryFails) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  std::filesystem::remove_all(repo.at(".git"));
  auto files = list_workspace_files(repo.root());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind, GitStateError::Kind::GitFailed);
  EXPECT_THAT(files.error().message(),
              StartsWith(repo.root().string() + ": git failed: fatal: not a git repository"));
}

}  // namespace
}  // namespace nolva::git_state
