// Terminals through the built daemon and the in-process broker: what the loop adds on top of
// the terminal module (input decoded and ordered from the wire, output coalesced, chunked and
// numbered, exits after output) and what the daemon process keeps after its terminals end.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.hpp"
#include "platform/base64.hpp"

namespace nolva::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using nolva::test::BrokerEvent;

constexpr std::size_t kMaxChunk = 16384;

std::string json_text(const std::string& text) { return json::serialize(json::value(text)); }

// Every terminal message the daemon sent, in order, folded into per-terminal streams.
struct TerminalStreams {
  struct Stream {
    std::string output;  // decoded, from the first message seen
    std::optional<std::uint64_t> first_seq;
    std::size_t largest_message = 0;
    std::string fault;  // the first numbering or size fault
    bool exited = false;
    std::optional<std::int64_t> exit_code;
    std::size_t output_at_exit = 0;
  };
  std::map<std::string, std::string> created;  // request id -> terminal id
  std::map<std::string, Stream> streams;

  void feed(const BrokerEvent& event) {
    if (event.kind != BrokerEvent::Kind::DaemonText ||
        event.text.find("\"type\":\"terminal.") == std::string::npos)
      return;
    json::value message = json::parse(event.text);
    const json::object& content = message.at("content").as_object();
    const json::string& type = content.at("type").as_string();
    if (type == "terminal.created") {
      if (auto* request = content.if_contains("requestId"); request && request->is_string())
        created[std::string(request->as_string())] = std::string(content.at("terminalId").as_string());
      return;
    }
    Stream& s = streams[std::string(content.at("terminalId").as_string())];
    if (type == "terminal.output") {
      auto seq = content.at("seq").to_number<std::uint64_t>();
      auto bytes = platform::decode_base64(content.at("data").as_string());
      if (!bytes) return note(s, "undecodable output");
      // The prompt may have gone out before terminal.created: number from the first seen.
      if (!s.first_seq) s.first_seq = seq;
      if (seq != *s.first_seq + s.output.size())
        note(s, "seq " + std::to_string(seq) + " after " +
                    std::to_string(*s.first_seq + s.output.size()));
      if (bytes->size() > kMaxChunk) note(s, "a message of " + std::to_string(bytes->size()) + " bytes");
      s.largest_message = std::max(s.largest_message, bytes->size());
      s.output += *bytes;
    } else if (type == "terminal.exited") {
      s.exited = true;
      if (auto* code = content.if_contains("exitCode")) s.exit_code = code->to_number<std::int64_t>();
      s.output_at_exit = s.output.size();
    }
  }

  static void note(Stream& s, std::string what) {
    if (s.fault.empty()) s.fault = std::move(what);
  }
};

class Terminals : public DaemonTest {
 protected:
  void start_in_workspace() {
    repo_ = make_repo("app");
    start({repo_});
  }

  // Feeds every new broker event to `streams_` until `done` holds.
  ::testing::AssertionResult until(const std::string& what, const std::function<bool()>& done,
                                   std::chrono::milliseconds timeout = 60s) {
    if (done()) return ::testing::AssertionSuccess();
    auto waited = broker_.wait_for(
        [&](const BrokerEvent& e) {
          streams_.feed(e);
          return done();
        },
        timeout);
    if (waited.event) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "gave up waiting for " << what;
  }

  std::string create() {
    std::string request = "req_" + std::to_string(++requests_);
    send(inbound("c_" + request, R"({"type":"terminal.create.requested","requestId":")" + request +
                                     R"(","workspaceId":")" + workspace_id_of(repo_) +
                                     R"(","cols":80,"rows":24})"));
    EXPECT_TRUE(until("terminal.created for " + request,
                      [&] { return streams_.created.contains(request); }));
    return streams_.created[request];
  }

  void type(const std::string& terminal, std::uint64_t seq, const std::string& text) {
    send(inbound("i_" + terminal + "_" + std::to_string(seq),
                 R"({"type":"terminal.input","terminalId":")" + terminal +
                     R"(","seq":)" + std::to_string(seq) + R"(,"data":)" + json_text(text) + "}"));
  }

  ::testing::AssertionResult wait_for_output(const std::string& terminal, const std::string& text) {
    return until("\"" + text + "\" from " + terminal, [&] {
      return streams_.streams[terminal].output.find(text) != std::string::npos;
    });
  }

  const TerminalStreams::Stream& stream(const std::string& terminal) {
    return streams_.streams[terminal];
  }

  fs::path repo_;
  TerminalStreams streams_;
  int requests_ = 0;
};

TEST_F(Terminals, InputArrivingOutOfOrderIsWrittenInSeqOrder) {
  start_in_workspace();
  std::string id = create();
  type(id, 0, "echo A-$((1))\n");
  type(id, 2, "echo C-$((3))\n");
  type(id, 1, "echo B-$((2))\n");
  ASSERT_TRUE(wait_for_output(id, "C-3"));
  const std::string& out = stream(id).output;
  auto a = out.find("A-1"), b = out.find("B-2"), c = out.find("C-3");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  EXPECT_LT(a, b) << out;
  EXPECT_LT(b, c) << out;
  EXPECT_EQ(stream(id).fault, "");
}

TEST_F(Terminals, APasteIntoATerminalThatDoesNotReadLeavesTheOthersAnswering) {
  start_in_workspace();
  std::string stuck = create();
  std::string live = create();
  // The shell waits for its job and reads no input until the test ends the job.
  type(stuck, 0, "sleep 600 & echo sleeper=$!=; wait\n");
  ASSERT_TRUE(wait_for_output(stuck, "=\r\n"));
  std::smatch sleeper;
  std::string out = stream(stuck).output;
  ASSERT_TRUE(std::regex_search(out, sleeper, std::regex("sleeper=([0-9]+)=")));

  std::string paste;
  for (int i = 0; i < 2000; ++i) paste += "# " + std::string(77, 'x') + "\n";  // 160 KB
  paste += "echo paste-$((1+1))-done\n";
  type(stuck, 1, paste);
  type(live, 0, "echo live-$((20+3))\n");
  EXPECT_TRUE(wait_for_output(live, "live-23"));
  EXPECT_EQ(stream(stuck).output.find("paste-2-done"), std::string::npos)
      << "the stuck terminal read its input before its job ended";

  ::kill(std::stoi(sleeper[1]), SIGKILL);
  // Nothing of the paste was lost: its last line runs once the shell reads again.
  EXPECT_TRUE(wait_for_output(stuck, "paste-2-done"));
  EXPECT_EQ(stream(stuck).fault, "");
  EXPECT_EQ(stream(live).fault, "");
}

TEST_F(Terminals, OutputPrintedRightBeforeExitIsSentBeforeTheExit) {
  start_in_workspace();
  // More than a PTY and one coalescing batch hold, so the tail is still on its way at exit.
  std::string id = create();
  type(id, 0, "yes 0123456789abcdef | head -n 20000; echo END-$((40+2)); exit 7\n");
  ASSERT_TRUE(until("terminal.exited of " + id, [&] { return stream(id).exited; }));
  const auto& s = stream(id);
  EXPECT_NE(s.output.substr(0, s.output_at_exit).find("END-42"), std::string::npos)
      << "terminal.exited was sent before the last output";
  EXPECT_EQ(s.exit_code, 7);
  EXPECT_EQ(s.fault, "");
}

TEST_F(Terminals, AFloodArrivesWholeNumberedAndInBoundedMessages) {
  start_in_workspace();
  // Numbered lines, so a lost, repeated or reordered piece shows; the PTY sends each "\n"
  // as "\r\n".
  std::string printed, expected;
  for (int i = 0; printed.size() < (6u << 20); ++i) {
    std::string line = "flood line " + std::to_string(i) + " abcdefghijklmnopqrstuvwxyz\n";
    printed += line;
    expected += line.substr(0, line.size() - 1) + "\r\n";
  }
  write_file(repo_ / "flood.txt", printed);
  std::string id = create();
  type(id, 0, "cat flood.txt; exit\n");
  ASSERT_TRUE(until("terminal.exited of " + id, [&] { return stream(id).exited; }, 300s));
  const auto& s = stream(id);
  EXPECT_EQ(s.fault, "");
  EXPECT_EQ(s.largest_message, kMaxChunk);
  ASSERT_GE(s.output.size(), expected.size());
  // The stream is the prompt, the echoed command, then exactly what cat printed.
  EXPECT_TRUE(s.output.compare(s.output.size() - expected.size(), expected.size(), expected) == 0)
      << "got " << s.output.size() << " bytes, the last " << expected.size()
      << " differ from what was printed";
}

#ifdef __linux__
std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Processes whose parent is `pid`, zombies included.
std::vector<std::string> children_of(int pid) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid == pid) found.push_back(name + " (" + state + ")");
  }
  return found;
}

// Polls `probe` until it holds; the daemon's threads end on their own after their events.
::testing::AssertionResult eventually(const std::string& what, const std::function<bool()>& probe,
                                      const std::function<std::string()>& show) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s;;) {
    if (probe()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << what << " never held: " << show();
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(Terminals, TwoHundredTerminalsLeaveNoDescriptorThreadOrChildBehind) {
  environment_["SHELL"] = "/bin/true";
  start_in_workspace();
  const int pid = daemon_->pid();
  const std::string proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(daemon_->wait_for_stdout("[daemon] running"));
  // ThreadSanitizer's runtime starts a helper thread of its own, sometimes before this count
  // and sometimes after.
#if defined(__SANITIZE_THREAD__)
  constexpr std::size_t kRuntimeThreads = 1;
#else
  constexpr std::size_t kRuntimeThreads = 0;
#endif
  // The start-up snapshot's app-server may still be closing its pipes and readers when they
  // are counted: what matters is that nothing is left above the count.
  const std::size_t threads = entries(proc + "/task");
  const std::size_t fds = entries(proc + "/fd");

  std::vector<std::string> requests;
  for (int i = 0; i < 200; ++i) {
    std::string request = "req_many_" + std::to_string(i);
    requests.push_back(request);
    send(inbound("c_" + request, R"({"type":"terminal.create.requested","requestId":")" + request +
                                     R"(","workspaceId":")" + workspace_id_of(repo_) +
                                     R"(","cols":80,"rows":24})"));
  }
  ASSERT_TRUE(until("200 exits", [&] {
    for (const auto& r : requests) {
      auto it = streams_.created.find(r);
      if (it == streams_.created.end() || !streams_.streams[it->second].exited) return false;
    }
    return true;
  }));

  EXPECT_TRUE(eventually("thread count back at " + std::to_string(threads),
                         [&] { return entries(proc + "/task") <= threads + kRuntimeThreads; },
                         [&] { return std::to_string(entries(proc + "/task")) + " threads"; }));
  EXPECT_TRUE(eventually("fd count back at " + std::to_string(fds),
                         [&] { return entries(proc + "/fd") <= fds; },
                         [&] { return std::to_string(entries(proc + "/fd")) + " fds"; }));
  EXPECT_TRUE(eventually("no child left", [&] { return children_of(pid).empty(); }, [&] {
    std::string all;
    for (const auto& c : children_of(pid)) all += c + " ";
    return all;
  }));
}
#endif

// Ending a terminal from an interface, as its window's close would: the shell and its job
// are hung up and the usual terminal.exited follows; a close of what is not running is
// refused as the other terminal requests are.
TEST_F(Terminals, ACloseRequestEndsTheShellWithItsJob) {
  start_in_workspace();
  std::string id = create();
  type(id, 0, "echo busy-$((2+2)); sleep 600\n");
  ASSERT_TRUE(wait_for_output(id, "busy-4"));
  send(inbound("close-1", R"({"type":"terminal.close.requested","terminalId":")" + id + "\"}"));
  ASSERT_TRUE(until("terminal.exited of " + id, [&] { return stream(id).exited; }));
  EXPECT_EQ(stream(id).exit_code, 128 + SIGHUP);
  ASSERT_TRUE(daemon_->wait_for_stdout("[terminal] close terminal=" + id + "\n"));

  struct Case {
    std::string name, terminal, reason;
  };
  const std::vector<Case> cases = {
      {"already ended", id, "exited"},
      {"unknown", "term_machine-1_99", "unknown_terminal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "close-r" + std::to_string(++n);
    send(inbound("in-" + request, R"({"type":"terminal.close.requested","requestId":")" + request +
                                      R"(","terminalId":")" + c.terminal + "\"}"));
    json::value failed;
    ASSERT_TRUE(next_of_type("request.failed", &failed));
    EXPECT_EQ(json::serialize(failed.at("content")),
              R"({"type":"request.failed","requestId":")" + request +
                  R"(","code":"terminal_not_found","message":"terminal )" + c.terminal +
                  R"( is not running"})");
    send(inbound("in-" + request + "-plain",
                 R"({"type":"terminal.close.requested","terminalId":")" + c.terminal + "\"}"));
    ASSERT_TRUE(daemon_->wait_for_stdout("[terminal] ignored close terminal=" + c.terminal +
                                         " reason=" + c.reason + "\n"));
  }
}

}  // namespace
}  // namespace nolva::testing
