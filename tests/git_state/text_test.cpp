#include "git_state/git_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nolva::git_state {
namespace {

using std::string_literals::operator""s;

TEST(ValidateRelativePath, NormalisesSafePaths) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {"a", "a"},
      {"./a", "a"},
      {"./src//main.c", "src/main.c"},
      {"src/./lib/", "src/lib"},
      {"notes/todo.md", "notes/todo.md"},
      {"..a/b..", "..a/b.."},
      {"a*b", "a*b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = validate_relative_path(c.input);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ValidateRelativePath, RefusesUnsafePathsNamingThemAsSent) {
  for (std::string_view input : {"/etc/passwd", "//x", "../x", "a/../b", "a/..", "", ".", "./",
                                 ".//./"}) {
    SCOPED_TRACE(input);
    auto r = validate_relative_path(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitStateError::Kind::UnsafePath);
    EXPECT_EQ(r.error().message(), "unsafe workspace-relative path: " + std::string(input));
  }
}

TEST(TextResult, CutsAtTheLimitAndNeverSplitsACharacter) {
  const std::string ascii_limit(kTextLimit, 'a');
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {"empty", "", "", false},
      {"exactly the limit", ascii_limit, ascii_limit, false},
      {"one byte more", ascii_limit + "b", ascii_limit, true},
      {"two-byte character across the cut", ascii_limit.substr(1) + "\xC3\xA9" "tail",
       ascii_limit.substr(1), true},
      {"four-byte character across the cut", ascii_limit.substr(2) + "\xF0\x9F\x98\x80",
       ascii_limit.substr(2), true},
      {"character ending at the cut", ascii_limit.substr(2) + "\xC3\xA9" "x",
       ascii_limit.substr(2) + "\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = text_result("/w/f.txt", c.input);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text.size(), c.want.size());
    EXPECT_TRUE(r->text == c.want);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

TEST(TextResult, RefusesBytesThatAreNotUtf8) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"binary", "\x89PNG\r\n"s, "/w/f: non-UTF-8 output: invalid utf-8 sequence of 1 bytes from index 0"},
      {"sequence cut short without truncation", "ok\xE2\x82"s,
       "/w/f: non-UTF-8 output: incomplete utf-8 byte sequence from index 2"},
      {"bad byte before the cut", "\xFF" + std::string(kTextLimit, 'a'),
       "/w/f: non-UTF-8 output: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = text_result("/w/f", c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitStateError::Kind::NonUtf8Output);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(GitStateError, Messages) {
  using Kind = GitStateError::Kind;
  EXPECT_EQ((GitStateError{Kind::Io, "/w/a", "No such file or directory", {}}).message(),
            "/w/a: No such file or directory");
  EXPECT_EQ((GitStateError{Kind::GitFailed, "/w", "fatal: bad", {}}).message(),
            "/w: git failed: fatal: bad");
  EXPECT_EQ((GitStateError{Kind::GitFailed, "/w", "", {}}).message(), "/w: git failed: ");
  EXPECT_EQ((GitStateError{Kind::UnsafePath, "../x", {}, {}}).message(),
            "unsafe workspace-relative path: ../x");
}

}  // namespace
}  // namespace nolva::git_state
