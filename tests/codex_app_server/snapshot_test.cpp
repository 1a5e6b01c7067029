#include <gtest/gtest.h>

#include "support.hpp"
#include "workspace/workspace.hpp"

namespace nolva::codex_app_server {
namespace {

namespace json = boost::json;
using testing::FakeAppServer;
namespace fs = std::filesystem;

const json::value kListParams = json::parse(
    R"({"cwd":"/w/a","limit":5,"sortDirection":"desc","sortKey":"recency_at","useStateDbOnly":true})");

TEST(LoadWorkspaceThreads, NoRootsStartNothing) {
  FakeAppServer fake;
  auto threads = load_workspace_threads("m", {}, fake.command());
  ASSERT_TRUE(threads);
  EXPECT_TRUE(threads->empty());
  EXPECT_FALSE(fake.has_log());
}

TEST(LoadWorkspaceThreads, FiveMostRecentPerRootFromOneChild) {
  FakeAppServer fake;
  std::vector<fs::path> roots = {"/w/a", "/w/b", "/w/a"};
  auto threads = load_workspace_threads("machine-1", roots, fake.command());
  ASSERT_TRUE(threads) << threads.error().message();
  ASSERT_EQ(threads->size(), 2u);
  const auto& a = threads->at("/w/a");
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].id, "thr_list_1");
  EXPECT_EQ(a[0].title, "Listed thread 1");  // no name: the preview's first line
  EXPECT_EQ(a[1].title, "Named 2");
  EXPECT_EQ(a[4].id, "thr_list_5");
  EXPECT_EQ(a[0].workspace_id, workspace::workspace_id("machine-1", "/w/a"));
  EXPECT_EQ(threads->at("/w/b")[0].workspace_id, workspace::workspace_id("machine-1", "/w/b"));
  EXPECT_EQ(a[0].updated_at, "unix:1797308015");
  for (const auto& t : a) EXPECT_TRUE(t.items.empty());

  EXPECT_EQ(fake.pids("app-server").size(), 1u);
  auto lists = fake.requests("thread/list");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].at("id"), "nolva_thread_list_2");
  EXPECT_EQ(lists[0].at("params"), kListParams);
  EXPECT_EQ(lists[1].at("id"), "nolva_thread_list_3");
  EXPECT_EQ(lists[1].at("params").at("cwd"), "/w/b");
}

TEST(LoadWorkspaceThreads, ListEdgeCases) {
  FakeAppServer fake;
  fake.script(
      {{"thread/list", R"({"id":$ID,"result":{"data":[{"name":"no id"},{"id":"t1","preview":")" +
                           std::string(300, 'x') + R"("}]}})"}});
  auto threads = load_workspace_threads("m", {"/w/a"}, fake.command());
  ASSERT_TRUE(threads);
  ASSERT_EQ(threads->at("/w/a").size(), 1u);
  EXPECT_EQ(threads->at("/w/a")[0].title, std::string(96, 'x') + "...");
}

TEST(LoadWorkspaceThreads, AnErrorDiscardsEverything) {
  FakeAppServer fake;
  fake.script({{"thread/list#1", R"({"id":$ID,"result":{"data":[{"id":"t1"}]}})"},
               {"thread/list#2", R"({"id":$ID,"error":{"code":1,"message":"db locked"}})"}});
  auto threads = load_workspace_threads("m", {"/w/a", "/w/b"}, fake.command());
  ASSERT_FALSE(threads);
  EXPECT_EQ(threads.error().message(),
            "Codex app-server request nolva_thread_list_3 failed: db locked");
}

TEST(LoadWorkspaceThreads, MissingDataIsNoThreads) {
  FakeAppServer fake;
  fake.script({{"thread/list", R"({"id":$ID,"result":{"data":"none"}})"}});
  auto threads = load_workspace_threads("m", {"/w/a"}, fake.command());
  ASSERT_TRUE(threads);
  EXPECT_TRUE(threads->at("/w/a").empty());
}

TEST(LoadWorkspaceThreads, SpawnFailure) {
  AppServerCommand command;
  command.program = "/nonexistent/codex";
  auto threads = load_workspace_threads("m", {"/w/a"}, command);
  ASSERT_FALSE(threads);
  EXPECT_EQ(threads.error().kind, CodexAppServerError::Kind::Spawn);
}

TEST(LoadThreadSnapshot, OnlyTheFiveMostRecentCanBeRead) {
  struct Case {
    std::string_view thread;
    bool found;
  };
  const Case cases[] = {
      {"thr_list_1", true}, {"thr_list_5", true}, {"thr_list_6", false}, {"nope", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    FakeAppServer fake;
    auto thread = load_thread_snapshot("m", "/w/a", c.thread, std::nullopt, fake.command());
    ASSERT_TRUE(thread) << thread.error().message();
    EXPECT_EQ(thread->has_value(), c.found);
    auto lists = fake.requests("thread/list");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].at("id"), "nolva_thread_list_ids_2");
    EXPECT_EQ(lists[0].at("params"), kListParams);
    auto reads = fake.requests("thread/read");
    ASSERT_EQ(reads.size(), c.found ? 1u : 0u);
    if (c.found) {
      EXPECT_EQ(reads[0].at("id"), "nolva_thread_read_3");
      EXPECT_EQ((*thread)->id, c.thread);
      EXPECT_EQ((*thread)->workspace_id, workspace::workspace_id("m", "/w/a"));
    }
  }
}

TEST(LoadThreadSnapshot, ItemLimit) {
  std::string items;
  for (int n = 0; n < 25; ++n)
    items += (n ? "," : "") + std::string(R"({"type":"agentMessage","text":"x","id":")") +
             std::to_string(n) + "\"}";
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t want;
  };
  const Case cases[] = {{std::nullopt, 20}, {50, 20}, {3, 3}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    FakeAppServer fake;
    fake.script({{"thread/list", R"({"id":$ID,"result":{"data":[{"id":"t"}]}})"},
                 {"thread/read", R"({"id":$ID,"result":{"thread":{"id":"t","turns":[{"items":[)" +
                                     items + "]}]}}}"}});
    auto thread = load_thread_snapshot("m", "/w/a", "t", c.limit, fake.command());
    ASSERT_TRUE(thread && *thread);
    ASSERT_EQ((*thread)->items.size(), c.want);
    if (c.want) {
      EXPECT_EQ((*thread)->items.back().id, "24");
    }
  }
}

TEST(LoadThreadSnapshot, ReadFailureIsAnError) {
  FakeAppServer fake;
  fake.script({{"thread/list", R"({"id":$ID,"result":{"data":[{"id":"t"}]}})"},
               {"thread/read", R"({"id":$ID,"error":{"message":"gone"}})"}});
  auto thread = load_thread_snapshot("m", "/w/a", "t", std::nullopt, fake.command());
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error().message(), "Codex app-server request nolva_thread_read_3 failed: gone");
}

}  // namespace
}  // namespace nolva::codex_app_server
