// What an approval card says: the details built from the app-server's request, the changes
// its fileChange item announced, and the permissions asked for.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "codex_app_server/detail/approval_details.hpp"
#include "codex_app_server/detail/turn.hpp"
#include "fakes/app_server_scenario.hpp"

namespace nolva::codex_app_server::detail {
namespace {

namespace json = boost::json;

const std::string kTwoFilesDiff(fakes::app_server::kFileChangesDetails);

TEST(ApprovalDetails, ByKind) {
  FileChanges kept{{"item_files_1", json::parse(fakes::app_server::kFileChanges)}};
  struct Case {
    std::string name, method, params;
    std::string summary;
    std::optional<std::string> details;
  };
  const Case cases[] = {
      {"command keeps cwd and reason", "item/commandExecution/requestApproval",
       R"({"command":"ls -la","cwd":"/w","reason":"look around"})", "Run command: ls -la",
       "cwd: /w\nlook around"},
      {"file change of a kept item: reason, then its diffs", "item/fileChange/requestApproval",
       R"({"itemId":"item_files_1","reason":"needs to write"})", "needs to write",
       std::string("needs to write\n") + kTwoFilesDiff},
      {"file change of a kept item without reason", "item/fileChange/requestApproval",
       R"({"itemId":"item_files_1","grantRoot":"/w/src"})", "Allow file changes under /w/src",
       kTwoFilesDiff},
      {"file change of an item never announced", "item/fileChange/requestApproval",
       R"({"itemId":"item_other","reason":"needs to write"})", "needs to write",
       "needs to write"},
      {"file change without an item", "item/fileChange/requestApproval", R"({})",
       "Codex wants to change files", std::nullopt},
      {"permissions in words", "item/permissions/requestApproval",
       R"({"reason":"r","cwd":"/w","permissions":{"network":{"enabled":true},
           "fileSystem":{"read":["/w/docs"],"write":["/w/src","/w/tests"]}}})",
       "r",
       "cwd: /w\nNetwork access\nRead access to /w/docs\nWrite access to /w/src\n"
       "Write access to /w/tests"},
      {"permissions: network refused, file_system spelled in snake case",
       "item/permissions/requestApproval",
       R"({"permissions":{"network":{"enabled":false},"fileSystem":null,
           "file_system":{"read":null,"write":["/w/out",7]}}})",
       "Codex wants additional permissions", "No network access\nWrite access to /w/out"},
      {"permissions with nothing stated", "item/permissions/requestApproval",
       R"({"cwd":"/w","permissions":{"network":null,"fileSystem":null}})",
       "Codex wants additional permissions", "cwd: /w"},
      {"permissions without cwd or permissions", "item/permissions/requestApproval", R"({})",
       "Codex wants additional permissions", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto approval =
        pending_approval_from_server_request(json::value(7), c.method, json::parse(c.params), kept);
    ASSERT_TRUE(approval);
    EXPECT_EQ(approval->summary, c.summary);
    EXPECT_EQ(approval->details, c.details);
  }
}

TEST(ApprovalDetails, FileChangeDiffs) {
  struct Case {
    std::string name, changes, diff;
  };
  const Case cases[] = {
      {"deleted file without a final line feed",
       R"([{"path":"gone.txt","kind":{"type":"delete"},"diff":"one\ntwo"}])",
       "diff --git a/gone.txt b/gone.txt\nkind: delete\n--- a/gone.txt\n+++ b/gone.txt\n"
       "@@ -1,2 +0,0 @@\n-one\n-two\n\\ No newline at end of file"},
      {"empty added file has no hunk", R"([{"path":"e","kind":"add","diff":""}])",
       "diff --git a/e b/e\nkind: add\n--- a/e\n+++ b/e"},
      {"moved file", R"([{"path":"a","kind":{"type":"update","movePath":"b"},"diff":"@@ -1 +1 @@\n-x\n+y"}])",
       "diff --git a/a b/b\nkind: update, moved to b\n--- a/a\n+++ b/b\n@@ -1 +1 @@\n-x\n+y"},
      {"unknown kind shows the diff as given", R"([{"path":"a","diff":"@@ -1 +1 @@\n-x\n+y\n"}])",
       "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y"},
      {"changes without a path are left out", R"([{"kind":"add","diff":"x"},7])", ""},
      {"not a list", R"({"path":"a"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_change_diff(json::parse(c.changes)), c.diff);
  }
}

TEST(ApprovalDetails, ClippedToWholeLinesOrWholeCharactersNoteIncluded) {
  const std::string note(kDetailsTruncated);
  // A limit that leaves `kept` bytes of text before the line feed and the note.
  auto room_for = [&](std::size_t kept) { return kept + 1 + note.size(); };
  const std::string lines = "abc\ndef\n" + std::string(100, 'x');
  std::string two_byte, four_byte;
  for (int n = 0; n < 60; ++n) two_byte += "\xC3\xA9";
  for (int n = 0; n < 20; ++n) four_byte += "\xF0\x9F\x98\x80";
  struct Case {
    std::string name, text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"fits exactly", "abc\ndef", 7, "abc\ndef"},
      {"cut after the last whole line", lines, room_for(9), "abc\ndef\n" + note},
      {"a line feed just past the room still ends a line in reach", lines, room_for(7),
       "abc\ndef\n" + note},
      {"one byte less: the line before", lines, room_for(6), "abc\n" + note},
      {"no line feed: whole characters", two_byte, room_for(3), "\xC3\xA9\n" + note},
      {"a four-byte character is never split", four_byte, room_for(6),
       "\xF0\x9F\x98\x80\n" + note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string clipped = clip_details(c.text, c.limit);
    EXPECT_EQ(clipped, c.want);
    EXPECT_LE(clipped.size(), c.limit);
  }
}

TEST(ApprovalDetails, ALargeFileChangeIsClippedTo64KiB) {
  // 40000 lines of "é": as "+é" and a line feed, four bytes each, far over 64 KiB.
  std::string content;
  for (int n = 0; n < 40000; ++n) content += "\xC3\xA9\n";
  json::array changes{json::object{{"path", "big.txt"}, {"kind", "add"}, {"diff", content}}};
  auto approval = pending_approval_from_server_request(
      json::value(1), "item/fileChange/requestApproval", json::parse(R"({"itemId":"f"})"),
      FileChanges{{"f", changes}});
  ASSERT_TRUE(approval && approval->details);
  const std::string& details = *approval->details;
  const std::string tail = "\n" + std::string(kDetailsTruncated);
  ASSERT_TRUE(details.ends_with(tail));
  // The whole text, note included, fits 64 KiB; at most one "+é" line less would not.
  EXPECT_LE(details.size(), kDetailsLimit);
  EXPECT_GT(details.size(), kDetailsLimit - 4);
  std::string kept = details.substr(0, details.size() - tail.size());
  EXPECT_TRUE(kept.ends_with("+\xC3\xA9"));
  EXPECT_TRUE(kept.starts_with("diff --git a/big.txt b/big.txt\nkind: add\n"));
}

}  // namespace
}  // namespace nolva::codex_app_server::detail
