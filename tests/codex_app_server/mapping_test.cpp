#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "codex_app_server/codex_app_server.hpp"

namespace nolva::codex_app_server {
namespace {

namespace json = boost::json;
using protocol::AssistantThread;
using protocol::AssistantThreadItem;
using Kind = protocol::AssistantThreadItemKind;
using Phase = protocol::AssistantThreadMessagePhase;
using Status = protocol::AssistantThreadStatus;

json::value parse(std::string_view text) { return json::parse(text); }

AssistantThread map(std::string_view thread, MappingLimits limits = {}) {
  auto mapped = map_codex_thread_with_limits("ws-a", parse(thread), limits);
  EXPECT_TRUE(mapped.has_value()) << thread;
  return mapped.value_or(AssistantThread{});
}

TEST(ValueString, ReadsTheNameThenItsSnakeCaseForm) {
  struct Case {
    std::string_view name, object, key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"camel", R"({"threadId":"a"})", "threadId", "a"},
      {"snake fallback", R"({"thread_id":"b"})", "threadId", "b"},
      {"camel wins", R"({"threadId":"a","thread_id":"b"})", "threadId", "a"},
      {"non-string falls through", R"({"threadId":7,"thread_id":"b"})", "threadId", "b"},
      {"null falls through", R"({"threadId":null,"thread_id":"b"})", "threadId", "b"},
      {"neither is a string", R"({"threadId":7,"thread_id":[]})", "threadId", std::nullopt},
      {"no capitals, no second try", R"({"id":1})", "id", std::nullopt},
      {"not an object", R"(["threadId"])", "threadId", std::nullopt},
      {"empty string", R"({"name":""})", "name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_string(parse(c.object), c.key), c.want);
  }
}

TEST(CamelToSnakeCase, EachAsciiCapitalGetsItsOwnUnderscore) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {{"updatedAt", "updated_at"}, {"Id", "_id"},   {"aBC", "a_b_c"},
                        {"plain", "plain"},          {"ÄbC", "Äb_c"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(camel_to_snake_case(c.input), c.want);
  }
}

TEST(TimestampString, StringsAndSigned64BitIntegers) {
  struct Case {
    std::string_view name, object;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"string", R"({"updatedAt":"2026-01-02"})", "2026-01-02"},
      {"integer", R"({"updatedAt":1797308016})", "unix:1797308016"},
      {"negative", R"({"updatedAt":-5})", "unix:-5"},
      {"largest i64", R"({"updatedAt":9223372036854775807})", "unix:9223372036854775807"},
      {"beyond i64", R"({"updatedAt":9223372036854775808})", std::nullopt},
      {"fraction", R"({"updatedAt":1.5})", std::nullopt},
      {"whole float", R"({"updatedAt":2.0})", std::nullopt},
      {"snake when missing", R"({"updated_at":"s"})", "s"},
      {"null does not fall back", R"({"updatedAt":null,"updated_at":"s"})", std::nullopt},
      {"bool", R"({"updatedAt":true})", std::nullopt},
      {"absent", R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timestamp_string(parse(c.object), "updatedAt"), c.want);
  }
}

TEST(StringArray, JoinsStringsAndRefusesBlank) {
  struct Case {
    std::string_view name, value;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"two", R"(["a","b"])", "a\nb"},    {"others skipped", R"(["a",1,null,"b"])", "a\nb"},
      {"untrimmed", R"([" a "])", " a "}, {"blank", R"([" ","\t"])", std::nullopt},
      {"empty", R"([])", std::nullopt},   {"not a list", R"("a")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(string_array(parse(c.value)), c.want);
  }
}

TEST(ClipText, CountsUnicodeScalarValues) {
  struct Case {
    std::string_view name, text;
    std::size_t limit;
    std::string_view want;
  };
  const Case cases[] = {
      {"exactly the limit", "0123456789", 10, "0123456789"},
      {"one over", "0123456789", 9, "012345678..."},
      {"empty", "", 0, ""},
      {"zero limit", "a", 0, "..."},
      {"multibyte kept whole", "é€😀x", 3, "é€😀..."},
      {"multibyte within limit", "é€😀", 3, "é€😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip_text(c.text, c.limit), c.want);
  }
}

TEST(TextFromUserContent, ElementsByType) {
  struct Case {
    std::string_view name, content, want;
  };
  const Case cases[] = {
      {"image then text", R"([{"type":"image","url":"x"},{"type":"text","text":"hi"}])",
       "[image]\nhi"},
      {"local image", R"([{"type":"localImage","path":"/p"}])", "[image]"},
      {"skill and mention", R"([{"type":"skill","name":"s"},{"type":"mention","path":"/m"}])",
       "[skill: s]\n[mention: /m]"},
      {"missing members skipped",
       R"([{"type":"skill"},{"type":"mention"},{"type":"text"},{"type":"text","text":"t"}])", "t"},
      {"unknown and untyped skipped",
       R"([{"type":"audio"},{"text":"x"},"s",{"type":"text","text":"y"}])", "y"},
      {"not a list", R"({"type":"text","text":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_from_user_content(parse(c.content)), c.want);
  }
}

TEST(MapCodexThread, ThreadWithoutIdYieldsNothing) {
  EXPECT_FALSE(map_codex_thread_with_limits("ws", parse(R"({"name":"x"})"), {}));
  EXPECT_FALSE(map_codex_thread_with_limits("ws", parse(R"({"id":7})"), {}));
  EXPECT_FALSE(map_codex_thread_with_limits("ws", parse(R"([])"), {}));
}

TEST(MapCodexThread, RecordFields) {
  AssistantThread t = map(R"({"id":"thr","model":"gpt-x","name":"N","updatedAt":5,"extra":[1]})");
  EXPECT_EQ(t.id, "thr");
  EXPECT_EQ(t.provider, protocol::AssistantProvider::Codex);
  EXPECT_EQ(t.workspace_id, "ws-a");
  EXPECT_EQ(t.model, "gpt-x");
  EXPECT_EQ(t.updated_at, "unix:5");
  EXPECT_FALSE(t.context_usage);
  EXPECT_FALSE(t.changed_file_count);
  EXPECT_FALSE(t.pending_approval);
  EXPECT_TRUE(t.items.empty());
}

TEST(MapCodexThread, Titles) {
  std::string long_preview(120, 'p');
  struct Case {
    std::string name, thread, want;
  };
  const Case cases[] = {
      {"name", R"({"id":"t","name":"My thread"})", "My thread"},
      {"name untrimmed", R"({"id":"t","name":" padded "})", " padded "},
      {"name of spaces", R"({"id":"t","name":"   ","preview":"p"})", "Untitled Codex thread"},
      {"null name uses preview", R"({"id":"t","name":null,"preview":"first\nsecond"})", "first"},
      {"carriage return before the line feed", R"({"id":"t","preview":"first\r\nsecond"})",
       "first"},
      {"long preview", R"({"id":"t","preview":")" + long_preview + R"("})",
       std::string(96, 'p') + "..."},
      {"empty preview", R"({"id":"t","name":null,"preview":""})", "Untitled Codex thread"},
      {"preview whose first line is blank", R"({"id":"t","preview":"  \nsecond"})",
       "Untitled Codex thread"},
      {"neither", R"({"id":"t"})", "Untitled Codex thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map(c.thread).title, c.want);
  }
}

TEST(MapCodexThread, UpdatedAt) {
  struct Case {
    std::string_view name, thread, want;
  };
  const Case cases[] = {
      {"integer", R"({"id":"t","updatedAt":1700000000})", "unix:1700000000"},
      {"fraction falls back to recencyAt", R"({"id":"t","updatedAt":1.5,"recencyAt":"r"})", "r"},
      {"snake case", R"({"id":"t","updated_at":"u"})", "u"},
      {"null updatedAt skips updated_at",
       R"({"id":"t","updatedAt":null,"updated_at":"u","recencyAt":9})", "unix:9"},
      {"none", R"({"id":"t"})", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map(c.thread).updated_at, c.want);
  }
}

TEST(MapCodexThread, Status) {
  struct Case {
    std::string_view name, status;
    Status want;
  };
  const Case cases[] = {
      {"idle", R"({"type":"idle"})", Status::Idle},
      {"system error", R"({"type":"systemError"})", Status::Errored},
      {"active", R"({"type":"active","activeFlags":[]})", Status::Running},
      {"active without flags", R"({"type":"active"})", Status::Running},
      {"active, flags not a list", R"({"type":"active","activeFlags":"waitingOnApproval"})",
       Status::Running},
      {"waiting on approval", R"({"type":"active","activeFlags":["x","waitingOnApproval"]})",
       Status::WaitingForApproval},
      {"archived is never produced", R"({"type":"archived"})", Status::Idle},
      {"type not a string", R"({"type":1})", Status::Idle},
      {"status a string", R"("active")", Status::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map(R"({"id":"t","status":)" + std::string(c.status) + "}").status, c.want);
  }
  EXPECT_EQ(map(R"({"id":"t"})").status, Status::Idle);
}

TEST(MapCodexThread, ActiveTurnIsTheLastInProgress) {
  struct Case {
    std::string_view name, turns;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"last in progress", R"([{"id":"a","status":"completed"},{"id":"b","status":"inProgress"}])",
       "b"},
      {"latest of two in progress",
       R"([{"id":"a","status":"inProgress"},{"id":"b","status":"inProgress"}])", "b"},
      {"stops at the first found, even without id",
       R"([{"id":"a","status":"inProgress"},{"status":"inProgress"}])", std::nullopt},
      {"none in progress", R"([{"id":"a","status":"completed"}])", std::nullopt},
      {"not a list", R"({"id":"a","status":"inProgress"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Found even when items are not asked for.
    EXPECT_EQ(
        map(R"({"id":"t","turns":)" + std::string(c.turns) + "}", {0, 1000, 500}).active_turn_id,
        c.want);
  }
}

TEST(MapCodexThread, ItemsByType) {
  std::string output(600, 'o');
  std::string long_plan(1200, 'q');
  struct Case {
    std::string name, item;
    std::optional<AssistantThreadItem> want;
  };
  const Case cases[] = {
      {"user", R"({"type":"userMessage","id":"u","content":[{"type":"text","text":"hello"}]})",
       AssistantThreadItem{"u", Kind::User, "hello", std::nullopt, "unix:7"}},
      {"user, blank text",
       R"({"type":"userMessage","id":"u","content":[{"type":"text","text":"  "}]})", std::nullopt},
      {"user, content not a list", R"({"type":"userMessage","id":"u","content":"hi"})",
       std::nullopt},
      {"assistant final",
       R"({"type":"agentMessage","id":"a","text":"done","phase":"final_answer"})",
       AssistantThreadItem{"a", Kind::Assistant, "done", Phase::FinalAnswer, "unix:7"}},
      {"assistant commentary",
       R"({"type":"agentMessage","id":"a","text":"so","phase":"commentary"})",
       AssistantThreadItem{"a", Kind::Assistant, "so", Phase::Commentary, "unix:7"}},
      {"assistant, other phase", R"({"type":"agentMessage","id":"a","text":"x","phase":"other"})",
       AssistantThreadItem{"a", Kind::Assistant, "x", std::nullopt, "unix:7"}},
      {"assistant, no text", R"({"type":"agentMessage","id":"a"})", std::nullopt},
      {"assistant never clipped",
       R"({"type":"agentMessage","id":"a","text":")" + long_plan + R"("})",
       AssistantThreadItem{"a", Kind::Assistant, long_plan, std::nullopt, "unix:7"}},
      {"command with output",
       R"({"type":"commandExecution","id":"c","command":"ls","aggregatedOutput":"a\nb"})",
       AssistantThreadItem{"c", Kind::Command, "$ ls\na\nb", std::nullopt, "unix:7"}},
      {"command, blank output",
       R"({"type":"commandExecution","id":"c","command":"ls","aggregatedOutput":"   "})",
       AssistantThreadItem{"c", Kind::Command, "$ ls", std::nullopt, "unix:7"}},
      {"command, output clipped",
       R"({"type":"commandExecution","id":"c","command":"ls","aggregatedOutput":")" + output +
           R"("})",
       AssistantThreadItem{"c", Kind::Command, "$ ls\n" + std::string(500, 'o') + "...",
                           std::nullopt, "unix:7"}},
      {"command and output both clipped",
       R"({"type":"commandExecution","id":"c","command":")" + output +
           R"(","aggregatedOutput":"x"})",
       AssistantThreadItem{"c", Kind::Command, "$ " + std::string(500, 'o') + "...\nx",
                           std::nullopt, "unix:7"}},
      {"command without output not clipped to the output limit",
       R"({"type":"commandExecution","id":"c","command":")" + output +
           R"(","aggregatedOutput":""})",
       AssistantThreadItem{"c", Kind::Command, "$ " + output, std::nullopt, "unix:7"}},
      {"command, no command", R"({"type":"commandExecution","id":"c","aggregatedOutput":"x"})",
       std::nullopt},
      {"plan clipped", R"({"type":"plan","id":"p","text":")" + long_plan + R"("})",
       AssistantThreadItem{"p", Kind::Status, std::string(1000, 'q') + "...", std::nullopt,
                           "unix:7"}},
      {"plan, no text", R"({"type":"plan","id":"p"})", std::nullopt},
      {"reasoning summary", R"({"type":"reasoning","id":"r","summary":["a","b"],"content":["c"]})",
       AssistantThreadItem{"r", Kind::Status, "a\nb", std::nullopt, "unix:7"}},
      {"reasoning content", R"({"type":"reasoning","id":"r","summary":[],"content":["c"]})",
       AssistantThreadItem{"r", Kind::Status, "c", std::nullopt, "unix:7"}},
      {"reasoning, nothing", R"({"type":"reasoning","id":"r"})",
       AssistantThreadItem{"r", Kind::Status, "Reasoning", std::nullopt, "unix:7"}},
      {"compaction", R"({"type":"contextCompaction","id":"k"})",
       AssistantThreadItem{"k", Kind::Status, "Context compacted", std::nullopt, "unix:7"}},
      {"file change without id", R"({"type":"fileChange"})",
       AssistantThreadItem{"codex_item_fileChange", Kind::FileChange, "File changes", std::nullopt,
                           "unix:7"}},
      {"file changes list their paths and kinds",
       R"({"type":"fileChange","id":"f","changes":[)"
       R"({"path":"a.txt","kind":{"type":"add"},"diff":"x\n"},)"
       R"({"path":"src/b.rs","kind":{"type":"update","move_path":null},"diff":"@@"},)"
       R"({"path":"old.txt","kind":"delete"},{"path":"c.txt"},{"kind":{"type":"add"}}]})",
       AssistantThreadItem{"f", Kind::FileChange,
                           "File changes: a.txt (add), src/b.rs (update), old.txt (delete), c.txt",
                           std::nullopt, "unix:7"}},
      {"file changes without paths", R"({"type":"fileChange","id":"f","changes":[{"diff":"x"}]})",
       AssistantThreadItem{"f", Kind::FileChange, "File changes", std::nullopt, "unix:7"}},
      {"file changes clipped",
       R"({"type":"fileChange","id":"f","changes":[{"path":")" + long_plan + R"("}]})",
       AssistantThreadItem{"f", Kind::FileChange,
                           "File changes: " + std::string(986, 'q') + "...", std::nullopt,
                           "unix:7"}},
      {"unknown type", R"({"type":"webSearch","id":"w"})", std::nullopt},
      {"untyped", R"({"id":"w","text":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = map(R"({"id":"t","turns":[{"id":"turn","startedAt":7,"items":[)" + c.item + "]}]}");
    if (c.want) {
      ASSERT_EQ(t.items.size(), 1u);
      EXPECT_EQ(t.items[0], *c.want);
    } else {
      EXPECT_TRUE(t.items.empty());
    }
  }
}

TEST(MapCodexThread, CommandTextIsClippedWholeAfterItsParts) {
  std::string command(800, 'c');
  std::string output(600, 'o');
  auto t = map(R"({"id":"t","turns":[{"items":[{"type":"commandExecution","command":")" + command +
               R"(","aggregatedOutput":")" + output + R"("}]}]})");
  ASSERT_EQ(t.items.size(), 1u);
  EXPECT_EQ(t.items[0].text, clip_text("$ " + std::string(500, 'c') + "...\n" +
                                           std::string(500, 'o') + "...",
                                       1000));
  EXPECT_EQ(t.items[0].text.size(), 1003u);
  EXPECT_FALSE(t.items[0].created_at);  // the turn has no startedAt
}

TEST(MapCodexThread, ItemLimitKeepsTheMostRecent) {
  json::array turns;
  for (int turn = 0; turn < 5; ++turn) {
    json::array items;
    for (int n = 0; n < 5; ++n)
      items.push_back(
          {{"type", "agentMessage"}, {"id", std::to_string(turn * 5 + n)}, {"text", "x"}});
    turns.push_back({{"startedAt", turn}, {"items", std::move(items)}});
  }
  json::value thread = {{"id", "t"}, {"turns", std::move(turns)}};
  struct Case {
    std::size_t limit;
    std::size_t count;
    std::string first;
  };
  const Case cases[] = {{20, 20, "5"}, {50, 25, "0"}, {1, 1, "24"}, {0, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto t = map_codex_thread_with_limits("ws", thread, {c.limit, 1000, 500});
    ASSERT_TRUE(t);
    ASSERT_EQ(t->items.size(), c.count);
    if (c.count) {
      EXPECT_EQ(t->items.front().id, c.first);
      EXPECT_EQ(t->items.back().id, "24");
      EXPECT_EQ(t->items.back().created_at, "unix:4");
    }
  }
}

}  // namespace
}  // namespace nolva::codex_app_server
