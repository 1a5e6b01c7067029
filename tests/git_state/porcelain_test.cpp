#include "git_state/git_state.hpp"
#include "git_state/temp_repo.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace nolva::git_state {
namespace {

using protocol::ChangedFile;
using protocol::FileStatus;
using std::string_literals::operator""s;

ChangedFile entry(std::string path, FileStatus status, bool staged, bool unstaged,
                  bool untracked = false, std::optional<std::string> old_path = std::nullopt) {
  return ChangedFile{std::move(path), std::move(old_path), status, staged, unstaged, untracked};
}

TEST(ParsePorcelainStatus, MapsGitsLettersAndFields) {
  using enum FileStatus;
  struct Case {
    std::string_view name;
    std::string input;
    std::vector<ChangedFile> want;
  };
  const Case cases[] = {
      {"empty output", "", {}},
      {"index added, worktree modified", "AM a.c\0"s, {entry("a.c", Modified, true, true)}},
      {"rename", "R  new.txt\0old.txt\0"s,
       {entry("new.txt", Renamed, true, false, false, "old.txt")}},
      {"rename then worktree change", "RM new.c\0old.c\0"s,
       {entry("new.c", Modified, true, true, false, "old.c")}},
      {"modified then deleted", "MD x.c\0"s, {entry("x.c", Deleted, true, true)}},
      {"copy", "C  copy.c\0orig.c\0"s, {entry("copy.c", Modified, true, false, false, "orig.c")}},
      {"unmerged", "UU conflict.c\0"s, {entry("conflict.c", Modified, true, true)}},
      {"untracked directory", "?? notes/\0"s, {entry("notes/", Untracked, false, true, true)}},
      {"worktree only and index only", " M a.c\0M  b.c\0"s,
       {entry("a.c", Modified, false, true), entry("b.c", Modified, true, false)}},
      {"staged deletion", "D  gone.c\0"s, {entry("gone.c", Deleted, true, false)}},
      {"intent to add", " A later.c\0"s, {entry("later.c", Added, false, true)}},
      {"fields of three bytes or fewer are skipped", "M \0abc\0?? x\0"s,
       {entry("x", Untracked, false, true, true)}},
      {"rename with no field after it", "R  new.c\0"s, {entry("new.c", Renamed, true, false)}},
      {"short old path is still consumed", "R  n.c\0a\0 M b.c\0"s,
       {entry("n.c", Renamed, true, false, false, "a"), entry("b.c", Modified, false, true)}},
      {"old path is the next non-empty field", "R  n.c\0\0o.c\0"s,
       {entry("n.c", Renamed, true, false, false, "o.c")}},
      {"last field without NUL", " M a.c\0?? tail.c"s,
       {entry("a.c", Modified, false, true), entry("tail.c", Untracked, false, true, true)}},
      {"paths keep spaces", " M with space.c\0"s, {entry("with space.c", Modified, false, true)}},
      {"non-UTF-8 path is decoded lossily", "?? caf\xE9.txt\0"s,
       {entry("caf\xEF\xBF\xBD.txt", Untracked, false, true, true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_porcelain_status(c.input), c.want);
  }
}

}  // namespace
}  // namespace nolva::git_state
