#include <gtest/gtest.h>

#include <signal.h>

#include "support.hpp"

namespace nolva::codex_app_server {
namespace {

namespace json = boost::json;
using testing::wait_until;
using testing::FakeAppServer;
using testing::process_gone;

// A script line answering with `result` under the request's own id.
std::string answer(std::string_view result) {
  return R"({"id":$ID,"result":)" + std::string(result) + "}";
}

CodexAppServerClient started(const FakeAppServer& fake) {
  auto client = CodexAppServerClient::spawn(fake.command());
  EXPECT_TRUE(client) << (client ? "" : client.error().message());
  auto init = client->initialize();
  EXPECT_TRUE(init) << (init ? "" : init.error().message());
  return std::move(*client);
}

json::value request_for(std::string_view id, std::string_view method) {
  return {{"id", id}, {"method", method}, {"params", json::object()}};
}

TEST(Client, EveryClientCountsItsOwnRequestsFromOne) {
  FakeAppServer fake;
  for (int n = 0; n < 3; ++n) {
    auto client = started(fake);
    EXPECT_EQ(client.next_request_id("thread_start"), "nolva_thread_start_2");
    EXPECT_EQ(client.next_request_id("thread_name_set"), "nolva_thread_name_set_3");
  }
  auto inits = fake.requests("initialize");
  ASSERT_EQ(inits.size(), 3u);
  for (const auto& m : inits) EXPECT_EQ(m.at("id"), "nolva_initialize_1");
}

TEST(Client, WritesOneCompactLineWithSortedKeys) {
  FakeAppServer fake;
  {
    auto client = started(fake);
    ASSERT_TRUE(client.write_json(
        json::parse(R"({"zeta":1,"Alpha":{"b":[{"y":1,"x":2}],"a":null},"é":"\n","_":1.5})")));
    ASSERT_TRUE(client.respond_result(json::value(7), {{"decision", "accept"}}));
    ASSERT_TRUE(client.respond_error(json::value("req-x")));
  }
  auto lines = fake.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"id":"nolva_initialize_1","method":"initialize","params":{"capabilities":)"
            R"({"experimentalApi":true,"requestAttestation":false},"clientInfo":{"name":"nolva",)"
            R"("title":"Nolva","version":")" NOLVA_VERSION R"("}}})");
  EXPECT_EQ(lines[1], R"({"Alpha":{"a":null,"b":[{"x":2,"y":1}]},"_":1.5,"zeta":1,"é":"\n"})");
  EXPECT_EQ(lines[2], R"({"id":7,"result":{"decision":"accept"}})");
  EXPECT_EQ(lines[3],
            R"({"error":{"code":-32603,"message":"Nolva does not support this Codex app-server )"
            R"(callback yet"},"id":"req-x"})");
  // Nothing but line feeds end the lines.
  for (const auto& line : lines) EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(Client, RequestQueuesWhatIsNotItsResponseInOrder) {
  FakeAppServer fake;
  fake.script({
      {"turn/interrupt",
       R"({"method":"item/agentMessage/delta","params":{"threadId":"t"},"emittedAtMs":1})"},
      {"turn/interrupt",
       R"({"id":7,"method":"item/commandExecution/requestApproval","params":{}})"},
      {"turn/interrupt", R"({"id":5,"result":{}})"},
      {"turn/interrupt", R"({"id":"nolva_other_9","result":{}})"},
      {"turn/interrupt", R"(  {}  )"},
      {"turn/interrupt", ""},
      {"turn/interrupt", R"(7)"},
      {"turn/interrupt", answer("{}")},
  });
  auto client = started(fake);
  EXPECT_EQ(client.next_request_id("x"), "nolva_x_2");
  EXPECT_EQ(client.next_request_id("x"), "nolva_x_3");
  EXPECT_EQ(client.next_request_id("x"), "nolva_x_4");
  ASSERT_TRUE(client.interrupt_turn("t", "turn"));
  const auto& queue = client.queued_messages();
  // The fake's own notification after initialize comes first.
  ASSERT_EQ(queue.size(), 7u);
  EXPECT_EQ(queue[0].at("method"), "remoteControl/status/changed");
  EXPECT_EQ(queue[1].at("method"), "item/agentMessage/delta");
  EXPECT_EQ(queue[2].at("id"), 7);
  EXPECT_EQ(queue[3].at("id"), 5);
  EXPECT_EQ(queue[4].at("id"), "nolva_other_9");
  EXPECT_EQ(queue[5], json::object());
  EXPECT_EQ(queue[6], 7);
  auto interrupts = fake.requests("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(interrupts[0],
            json::parse(R"({"id":"nolva_turn_interrupt_5","method":"turn/interrupt",)"
                        R"("params":{"threadId":"t","turnId":"turn"}})"));
}

TEST(Client, ResponseOutcomes) {
  struct Case {
    std::string name;
    std::string response;
    std::optional<json::value> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"result", answer(R"({"a":1})"), json::parse(R"({"a":1})"), ""},
      {"null result is a result", answer("null"), json::value(), ""},
      {"error with message", R"({"id":$ID,"error":{"code":1,"message":"boom"}})", std::nullopt,
       "Codex app-server request nolva_thread_read_2 failed: boom"},
      {"error with code only", R"({"id":$ID,"error":{"code":-32600}})", std::nullopt,
       "Codex app-server request nolva_thread_read_2 failed: unknown app-server error"},
      {"error wins over result", R"({"id":$ID,"error":null,"result":{}})", std::nullopt,
       "Codex app-server request nolva_thread_read_2 failed: unknown app-server error"},
      {"identifier alone", R"({"id":$ID})", std::nullopt,
       "Codex app-server response nolva_thread_read_2 did not include result"},
      {"not JSON", "{", std::nullopt, ""},
      {"exit while waiting", "!exit", std::nullopt,
       "Codex app-server response nolva_thread_read_2 did not include result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake;
    fake.script({{"thread/read", c.response}});
    auto client = started(fake);
    std::string id = client.next_request_id("thread_read");
    auto result = client.request(id, request_for(id, "thread/read"));
    if (c.want) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, *c.want);
    } else if (c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, CodexAppServerError::Kind::Request);
      EXPECT_EQ(result.error().message().rfind(
                    "Codex app-server request nolva_thread_read_2 failed: ", 0),
                0u)
          << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(Client, ReadThreadTakesTheThreadMember) {
  FakeAppServer fake;
  fake.script({{"thread/read", answer(R"({"thread":{"id":"t"}})")}});
  auto client = started(fake);
  auto first = client.read_thread("t");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json::parse(R"({"id":"t"})"));
  EXPECT_EQ(
      fake.requests("thread/read")[0],
      json::parse(
          R"({"id":"nolva_thread_read_2","method":"thread/read","params":{"includeTurns":true,"threadId":"t"}})"));
}

TEST(Client, ReadThreadWithoutThreadIsMissingResult) {
  FakeAppServer fake;
  fake.script({{"thread/read", answer(R"({"other":1})")}});
  auto client = started(fake);
  auto read = client.read_thread("t");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "Codex app-server response nolva_thread_read_2 did not include result");
}

TEST(Client, ReaderItemsOutliveNoRequest) {
  // A bad line that arrives while nothing waits fails the next request that reaches it.
  FakeAppServer fake;
  fake.script({{"initialize", answer("{}")}, {"initialize", "{"}, {"thread/read", answer("{}")}});
  auto client = started(fake);
  auto read =
      client.request("nolva_thread_read_2", request_for("nolva_thread_read_2", "thread/read"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CodexAppServerError::Kind::Request);
}

TEST(Client, LinesAreCutAtLineFeedsAndCarriageReturnsDropped) {
  FakeAppServer fake;
  fake.script({{"initialize", R"({"method":"a"})"
                              "\r"},
               {"initialize", "\t \r"},
               {"initialize", R"({"method":"\u0062"})"
                              "\r\r"},
               {"initialize", answer("{}")}});
  auto client = started(fake);
  const auto& queue = client.queued_messages();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].at("method"), "a");
  EXPECT_EQ(queue[1].at("method"), "b");  // one carriage return removed, the other trimmed
}

TEST(Client, InvalidUtf8EndsTheReader) {
  FakeAppServer fake;
  fake.script({{"initialize", "{\"method\":\"\xff\"}"}, {"initialize", answer("{}")}});
  auto client = CodexAppServerClient::spawn(fake.command());
  ASSERT_TRUE(client);
  auto init = client->initialize();
  ASSERT_FALSE(init);
  EXPECT_EQ(
      init.error().message(),
      "Codex app-server request nolva_initialize_1 failed: stream did not contain valid UTF-8");
  std::string id = client->next_request_id("thread_read");
  auto next = client->request(id, request_for(id, "thread/read"));
  ASSERT_FALSE(next);
  // The reader has ended and closed the pipe: the request sees the end of the output, or a
  // broken pipe when the fake has already died writing into the closed output.
  if (next.error().kind == CodexAppServerError::Kind::MissingResult)
    EXPECT_EQ(next.error().message(),
              "Codex app-server response nolva_thread_read_2 did not include result");
  else
    EXPECT_EQ(next.error().message(), "Codex app-server I/O failed: Broken pipe");
}

TEST(Client, SpawnFailure) {
  AppServerCommand command;
  command.program = "/nonexistent/dir/codex";
  auto client = CodexAppServerClient::spawn(command);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "failed to start Codex app-server: No such file or directory");
}

TEST(Client, WritingToAnExitedAppServerIsAnIoError) {
  FakeAppServer fake;
  fake.script({{"thread/read", "!exit"}});
  auto client = started(fake);
  auto read = client.read_thread("t");
  ASSERT_FALSE(read);
  // The output can end a moment before the input is closed; wait for the exit itself.
  for (pid_t pid : fake.pids("app-server"))
    ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
  auto write = client.write_json(json::object{{"id", 1}});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "Codex app-server I/O failed: Broken pipe");
}

TEST(Client, StandardErrorLinesGoToTheLog) {
  FakeAppServer fake;
  fake.script({{"@start", "!stderr first line"},
               {"@start", "!stderr "},
               {"@start", "!stderr tab\there\r"},
               {"@start", "!stderr \x1b[31mred"}});
  { auto client = started(fake); }
  EXPECT_EQ(fake.stderr_text(),
            "[codex-app-server] first line\n"
            "[codex-app-server] \n"
            "[codex-app-server] tab\\there\n"
            "[codex-app-server] \\x1b[31mred\n");
}

TEST(Client, InvalidUtf8OnStandardErrorIsReported) {
  FakeAppServer fake;
  fake.script({{"@start", "!stderr ok"}, {"@start", "!stderr \xc3"}, {"@start", "!stderr never"}});
  { auto client = started(fake); }
  EXPECT_EQ(fake.stderr_text(),
            "[codex-app-server] ok\n"
            "[codex-app-server] stderr read failed: stream did not contain valid UTF-8\n");
}

TEST(Client, StoppingKillsWhatTheAppServerLeftBehind) {
  // Each case leaves something that would otherwise keep running or keep a reader waiting.
  struct Case {
    std::string_view name;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {"app-server ignores the end of its input", {"!hang"}},
      {"helper in its group", {"!helper"}},
      {"helper holding the pipes", {"!helper-pipes"}},
      {"helper holding the pipes, app-server hangs", {"!helper-pipes", "!hang"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake;
    std::vector<std::pair<std::string, std::string>> script = {
        {"thread/read", answer(R"({"thread":{}})")}};
    for (const auto& action : c.actions) script.emplace_back("thread/read", action);
    fake.script(script);
    {
      auto client = started(fake);
      ASSERT_TRUE(client.read_thread("t"));
    }
    for (pid_t pid : fake.pids("app-server")) EXPECT_TRUE(process_gone(pid));
    for (pid_t pid : fake.pids("helper"))
      EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
  }
}

TEST(Client, AStrayOutsideTheGroupCannotKeepTheReadersAlive) {
  FakeAppServer fake;
  fake.script({{"thread/read", answer(R"({"thread":{}})")}, {"thread/read", "!stray-pipes"}});
  {
    auto client = started(fake);
    ASSERT_TRUE(client.read_thread("t"));
  }  // returns although the stray still holds both pipes
  auto strays = fake.pids("helper");
  ASSERT_EQ(strays.size(), 1u);
  EXPECT_FALSE(process_gone(strays[0]));
  ::kill(strays[0], SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_gone(strays[0]); }));
}

TEST(JsonRpcId, NumbersAndStringsOnly) {
  struct Case {
    std::string_view message;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {R"({"id":7})", "7"},
      {R"({"id":"abc"})", "abc"},
      {R"({"id":-1})", "-1"},
      {R"({"id":1.5})", "1.5"},
      {R"({"id":null})", std::nullopt},
      {R"({"id":[1]})", std::nullopt},
      {R"({"method":"x"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto id = json_rpc_id(json::parse(c.message));
    ASSERT_EQ(id.has_value(), c.label.has_value());
    if (id) {
      EXPECT_EQ(json_rpc_id_label(*id), *c.label);
    }
  }
}

TEST(CodexAppServerError, Texts) {
  using Kind = CodexAppServerError::Kind;
  struct Case {
    CodexAppServerError error;
    std::string_view want;
  };
  const Case cases[] = {
      {{Kind::Spawn, "No such file or directory"},
       "failed to start Codex app-server: No such file or directory"},
      {{Kind::MissingPipe, "stdin"}, "Codex app-server missing stdin pipe"},
      {{Kind::Io, "Broken pipe"}, "Codex app-server I/O failed: Broken pipe"},
      {{Kind::InvalidJson, "number is not finite"},
       "Codex app-server returned invalid JSON: number is not finite"},
      {CodexAppServerError::request("turn_notifications", "timed out"),
       "Codex app-server request turn_notifications failed: timed out"},
      {CodexAppServerError::missing_result("notification"),
       "Codex app-server response notification did not include result"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.want);
}

}  // namespace
}  // namespace nolva::codex_app_server
