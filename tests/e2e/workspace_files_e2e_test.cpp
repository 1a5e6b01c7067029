// A workspace's file list through the built daemon: every path git would show a user,
// exactly as named, capped at 100,000; failures answered as the other workspace reads are.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.hpp"

namespace nolva::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::StartsWith;

using WorkspaceFiles = DaemonTest;

std::string files_request(const std::string& request, const std::string& workspace) {
  return R"({"type":"workspace.files.requested","requestId":")" + request +
         R"(","workspaceId":")" + workspace + "\"}";
}

std::vector<std::string> paths_of(const json::value& reply) {
  std::vector<std::string> paths;
  for (const auto& p : reply.at("content").at("paths").as_array())
    paths.emplace_back(p.as_string());
  return paths;
}

TEST_F(WorkspaceFiles, ListsEveryPathAUserWouldSeeAndRefusesWhatItCannotList) {
  fs::path repo = make_repo("app");
  write_file(repo / ".gitignore", "*.log\n");
  write_file(repo / "debug.log", "x");
  write_file(repo / "two words.txt", "x");
  write_file(repo / "line\nbreak.txt", "x");
  fs::path gone = make_repo("gone");
  start({repo, gone});
  fs::remove_all(gone / ".git");

  json::value reply;
  send(inbound("in-1", files_request("f1", workspace_id_of(repo))));
  ASSERT_TRUE(next_of_type("workspace.files.result", &reply));
  EXPECT_EQ(reply.at("id").as_string(), "msg_f1_workspace_files_result");
  EXPECT_EQ(reply.at("content").at("requestId").as_string(), "f1");
  EXPECT_EQ(reply.at("content").at("workspaceId").as_string(), workspace_id_of(repo));
  EXPECT_EQ(paths_of(reply),
            (std::vector<std::string>{".gitignore", "line\nbreak.txt", "two words.txt", "hello.txt"}));
  EXPECT_FALSE(reply.at("content").at("truncated").as_bool());
  ASSERT_TRUE(daemon_->wait_for_stdout("[workspace] files listed workspace=" + workspace_id_of(repo) +
                                       " count=4 truncated=false request=f1\n"));

  struct Case {
    std::string name, workspace, code, message;
  };
  const std::vector<Case> cases = {
      {"not a repository any more", workspace_id_of(gone), "workspace_files_failed",
       gone.string() + ": git failed: fatal: not a git repository"},
      {"unknown workspace", "workspace_0000000000000000", "unknown_workspace",
       "workspace is not registered on this daemon"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "f-bad-" + std::to_string(++n);
    send(inbound("in-" + request, files_request(request, c.workspace)));
    ASSERT_TRUE(next_of_type("request.failed", &reply));
    EXPECT_EQ(reply.at("id").as_string(), "msg_" + request + "_failed");
    EXPECT_EQ(reply.at("content").at("requestId").as_string(), request);
    EXPECT_EQ(reply.at("content").at("code").as_string(), c.code);
    EXPECT_THAT(std::string(reply.at("content").at("message").as_string()), StartsWith(c.message));
  }
}

// 100,001 index entries for one empty blob cost one git command and no files on disk.
TEST_F(WorkspaceFiles, AListStopsAtOneHundredThousandPaths) {
  fs::path repo = make_repo("big");
  const std::string empty_blob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
  fs::path entries = work_.path() / "entries";
  {
    std::ofstream out(entries);
    for (int i = 0; i < 100001; ++i) out << "100644 " << empty_blob << "\tf/" << i << "\n";
  }
  std::string git = "git -C '" + repo.string() + "' ";
  ASSERT_EQ(std::system((git + "hash-object -w --stdin </dev/null >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((git + "update-index --index-info <'" + entries.string() + "'").c_str()), 0);
  start({repo});

  send(inbound("in-big", files_request("big", workspace_id_of(repo))));
  json::value reply;
  ASSERT_TRUE(next_of_type("workspace.files.result", &reply));
  auto paths = paths_of(reply);
  EXPECT_EQ(paths.size(), 100000u);
  EXPECT_TRUE(reply.at("content").at("truncated").as_bool());
  ASSERT_TRUE(daemon_->wait_for_stdout("count=100000 truncated=true request=big\n"));
}

}  // namespace
}  // namespace nolva::testing
