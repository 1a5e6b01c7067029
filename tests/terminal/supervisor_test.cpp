#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "harness.hpp"
#include "terminal/detail/process.hpp"
#include "terminal/terminal.hpp"
#include "workspace/workspace.hpp"

namespace nolva::terminal::test {
namespace {

using protocol::RequestFailed;
using protocol::TerminalCreated;
using protocol::TerminalExited;
using protocol::TerminalOutput;
using protocol::TerminalResized;
using protocol::TerminalSnapshotResult;

TEST_F(Terminals, EchoRoundTripThroughCommandsAndEvents) {
  auto id = create(100, 30);
  ASSERT_EQ(id, "term_m1_1");
  auto created = wait_for_envelope("msg_term_m1_1_created");
  EXPECT_EQ(created, to_all_uis("msg_term_m1_1_created",
                                TerminalCreated{"req_1", id, workspace(), 100, 30, 0}));

  type(id, 0, "echo hello-$((6*7))\n");
  ASSERT_TRUE(loop().wait_for_output(id, "hello-42"));
  for (const auto& envelope : loop().sent) {
    if (auto* out = std::get_if<TerminalOutput>(&envelope.content)) {
      EXPECT_EQ(envelope.id, "msg_" + id + "_" + std::to_string(out->seq));
      EXPECT_EQ(out->byte_length, out->data.size());
    }
  }
}

TEST_F(Terminals, InputIsWrittenInSeqOrderAndDuplicatesAreDropped) {
  auto id = create();
  type(id, 0, "echo A-$((1))\n");
  type(id, 2, "echo C-$((3))\n");
  type(id, 2, "echo X-$((9))\n");  // 2 is already waiting: the first one stays
  type(id, 1, "echo B-$((2))\n");
  type(id, 0, "echo Y-$((9))\n");  // already written: dropped
  type(id, 3, "echo D-$((4))\n");
  ASSERT_TRUE(loop().wait_for_output(id, "D-4"));
  auto out = loop().output(id);
  auto a = out.find("A-1"), b = out.find("B-2"), c = out.find("C-3"), d = out.find("D-4");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_EQ(out.find("X-9"), std::string::npos);
  EXPECT_EQ(out.find("Y-9"), std::string::npos);
  EXPECT_EQ(supervisor().find(id)->next_input_seq(), 4u);
}

TEST_F(Terminals, AGapOlderThanFiveSecondsFailsTheInputStreamForGood) {
  auto id = create();
  CapturedStdout log;
  type(id, 1, "echo one\n");  // waits for 0
  now_ += std::chrono::seconds(6);
  type(id, 3, "echo three\n");
  type(id, 0, "echo zero\n");
  EXPECT_TRUE(log.has_line("[terminal] input stream failed terminal=" + id + " seq=3"))
      << log.text();
  EXPECT_TRUE(log.has_line("[terminal] input stream failed terminal=" + id + " seq=0"))
      << log.text();
  EXPECT_EQ(supervisor().find(id)->next_input_seq(), 0u);
}

TEST_F(Terminals, ShellSeesItsOwnTerminalEnvironment) {
  ScopedEnv tmux("TMUX", "/sock/tmux-1/default,1,0");
  ScopedEnv pane("TMUX_PANE", "%3");
  ScopedEnv terminfo("TERMINFO", "/nonexistent/terminfo");
  ScopedEnv version("TERM_PROGRAM_VERSION", "3.4");
  ScopedEnv program("TERM_PROGRAM", "tmux");
  ScopedEnv term("TERM", "screen");
  ScopedEnv unset_shell("SHELL", std::nullopt);
  auto id = create();
  type(id, 0,
       "echo \"[${TMUX-unset}|${TMUX_PANE-unset}|${TERMINFO-unset}|${TERM_PROGRAM_VERSION-unset}"
       "|$TERM_PROGRAM|$TERM|$COLORTERM|$0|$(pwd)]\"\n");
  EXPECT_TRUE(loop().wait_for_output(
      id, "[unset|unset|unset|unset|Nolva|xterm-256color|truecolor|/bin/sh|" +
              root_.path().string() + "]"));
}

TEST_F(Terminals, AnExitedTerminalKeepsItsCodeHistoryAndMaster) {
  auto id = create();
  type(id, 0, "printf 'snap-%s\\n' ok; exit 3\n");
  ASSERT_TRUE(loop().wait_for_exit(id));
  EXPECT_EQ(loop().exit_code(id), 3);
  EXPECT_EQ(wait_for_envelope("msg_" + id + "_exited"),
            to_all_uis("msg_" + id + "_exited", TerminalExited{id, 3}));
  const detail::TerminalProcess* terminal = supervisor().find(id);
  ASSERT_NE(terminal, nullptr);
  EXPECT_TRUE(terminal->exited());
  EXPECT_EQ(terminal->exit_code(), 3);

  supervisor().handle_command({TerminalCommand::Snapshot{"req_snap", id, std::nullopt}});
  auto snapshot = wait_for_envelope("msg_req_snap_terminal_snapshot");
  ASSERT_TRUE(snapshot);
  auto& result = std::get<TerminalSnapshotResult>(snapshot->content);
  EXPECT_NE(result.data.find("snap-ok"), std::string::npos);
  EXPECT_EQ(result.data, loop().output(id));
  EXPECT_EQ(result.start_seq, 0u);
  EXPECT_EQ(result.end_seq, loop().output(id).size());
  EXPECT_EQ(result.byte_length, result.data.size());
  EXPECT_FALSE(result.resynchronized);
  EXPECT_EQ(result.next_input_seq, 1u);

  supervisor().handle_command({TerminalCommand::Resize{"req_size", id, 90, 20}});
  EXPECT_EQ(wait_for_envelope("msg_" + id + "_resized"),
            to_all_uis("msg_" + id + "_resized", TerminalResized{id, 90, 20}));

  // Input to an exited shell still goes through the rules.
  must_return([&] { type(id, 1, "echo nobody\n"); }, "input to an exited terminal");
  EXPECT_EQ(terminal->next_input_seq(), 2u);
}

TEST_F(Terminals, OutputPrintedRightBeforeExitIsSentBeforeTheExit) {
  // Far more than a PTY buffers: when the shell exits, the reader still has the tail.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto id = create();
    type(id, 0, "yes 0123456789abcdef | head -n 20000; echo END-$((40+2)); exit 0\n");
    ASSERT_TRUE(loop().wait_for_exit(id));
    EXPECT_NE(loop().output_at_exit(id).find("END-42"), std::string::npos)
        << "terminal.exited was sent before the last output";
    EXPECT_EQ(loop().exit_code(id), 0);
  }
}

TEST_F(Terminals, NothingOfATerminalIsSentBeforeItsCreation) {
  // A shell that has printed and ended before its terminal is announced: its reader and
  // waiter start racing the loop's terminal.created, and must wait for it.
  std::filesystem::path shell = root_.path() / "quick-shell";
  std::ofstream(shell) << "#!/bin/sh\necho quick\nexit 3\n";
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  ScopedEnv quick_shell{"SHELL", shell.c_str()};
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto id = create();
    ASSERT_TRUE(loop().wait_for_exit(id));
    EXPECT_NE(loop().output(id).find("quick"), std::string::npos);
    bool created = false;
    for (const auto& envelope : loop().sent) {
      if (auto* c = std::get_if<TerminalCreated>(&envelope.content); c && c->terminal_id == id) {
        created = true;
      } else if (auto* o = std::get_if<TerminalOutput>(&envelope.content); o && o->terminal_id == id) {
        EXPECT_TRUE(created) << "terminal.output of " << id << " before its terminal.created";
      } else if (auto* e = std::get_if<TerminalExited>(&envelope.content); e && e->terminal_id == id) {
        EXPECT_TRUE(created) << "terminal.exited of " << id << " before its terminal.created";
      }
    }
  }
}

TEST_F(Terminals, AnExitIsSentEvenWhileABackgroundJobKeepsTheTerminalOpen) {
  auto id = create();
  type(id, 0, "sleep 100 & echo bg=$!=; exit 5\n");
  ASSERT_TRUE(loop().wait_for_output(id, "=\r\n"));
  std::smatch pid;
  std::string out = loop().output(id);
  ASSERT_TRUE(std::regex_search(out, pid, std::regex("bg=([0-9]+)=")));
  // The job holds the slave, so the reader never sees the end of the stream.
  EXPECT_TRUE(loop().wait_for_exit(id));
  EXPECT_EQ(loop().exit_code(id), 5);
  ::kill(std::stoi(pid[1]), SIGKILL);
}

TEST_F(Terminals, APasteIntoATerminalThatDoesNotReadNeverStallsTheOthers) {
  auto stuck = create();
  auto live = create();
  type(stuck, 0, "sleep 30\n");
  std::string paste;
  for (int i = 0; i < 2000; ++i) paste += "# " + std::string(77, 'x') + "\n";  // 160 KB
  must_return([&] { type(stuck, 1, paste); }, "a 160 KB paste into a terminal running sleep");
  type(live, 0, "echo live-$((20+3))\n");
  EXPECT_TRUE(loop().wait_for_output(live, "live-23"));
}

TEST_F(Terminals, InputWaitingForOneTerminalIsBoundedAtOneMebibyte) {
  auto stuck = create();
  type(stuck, 0, "sleep 30\n");
  std::string chunk;
  while (chunk.size() < 65536 - 80) chunk += "# " + std::string(77, 'y') + "\n";
  CapturedStdout log;
  must_return(
      [&] {
        for (std::uint64_t seq = 1; seq <= 32; ++seq) type(stuck, seq, chunk);  // 2 MiB
      },
      "2 MiB of input to a terminal running sleep");
  EXPECT_TRUE(log.has_line_starting("[terminal] input failed terminal=" + stuck +
                                    " error=input queue full: "))
      << log.text();
  EXPECT_EQ(supervisor().find(stuck)->next_input_seq(), 33u);
}

TEST_F(Terminals, ResizeIsSeenByTheShell) {
  auto id = create(80, 24);
  CapturedStdout log;
  supervisor().handle_command({TerminalCommand::Resize{"req_r", id, 132, 50}});
  EXPECT_EQ(wait_for_envelope("msg_" + id + "_resized"),
            to_all_uis("msg_" + id + "_resized", TerminalResized{id, 132, 50}));
  EXPECT_TRUE(log.has_line("[terminal] resize terminal=" + id + " cols=132 rows=50"));
  type(id, 0, "stty size\n");
  EXPECT_TRUE(loop().wait_for_output(id, "50 132"));
  EXPECT_EQ(supervisor().find(id)->cols(), 132);
  EXPECT_EQ(supervisor().find(id)->rows(), 50);
}

TEST_F(Terminals, RequestsForWhatDoesNotExistFail) {
  struct Case {
    std::string_view name;
    TerminalCommand command;
    RequestFailed want;
  };
  const Case cases[] = {
      {"create in an unknown workspace",
       {TerminalCommand::Create{"req_a", "workspace_nope", 80, 24}},
       {"req_a", "workspace_not_found",
        "workspace workspace_nope is not registered on this machine"}},
      {"resize of an unknown terminal",
       {TerminalCommand::Resize{"req_b", "term_m1_9", 80, 24}},
       {"req_b", "terminal_not_found", "terminal term_m1_9 is not running"}},
      {"snapshot of an unknown terminal",
       {TerminalCommand::Snapshot{"req_c", "term_m1_9", 5}},
       {"req_c", "terminal_not_found", "terminal term_m1_9 is not running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor().handle_command(c.command);
    std::string id = "msg_" + c.want.request_id + "_failed";
    EXPECT_EQ(wait_for_envelope(id), to_all_uis(id, c.want));
  }

  CapturedStdout log;
  type("term_never", 0, "x");
  EXPECT_TRUE(log.has_line("[terminal] ignored input terminal=term_never reason=unknown_terminal"));
  EXPECT_EQ(receiver_.try_recv().status, platform::Channel<TerminalEvent>::Status::Empty)
      << "unknown input is answered by nothing";

  // A create refused for its workspace used no number.
  EXPECT_EQ(create(), "term_m1_1");
}

TEST_F(Terminals, ASpawnFailureUsesANumberAndLeavesNothingBehind) {
  {
    ScopedEnv bad("SHELL", "/nonexistent/shell");
    CapturedStdout log;
    supervisor().handle_command({TerminalCommand::Create{"req_bad", workspace(), 81, 25}});
    EXPECT_TRUE(log.has_line("[terminal] spawn terminal=term_m1_1 workspace=" + workspace() +
                             " cwd=" + root_.path().string() + " cols=81 rows=25"))
        << log.text();
  }
  EXPECT_EQ(
      wait_for_envelope("msg_req_bad_failed"),
      to_all_uis("msg_req_bad_failed",
                 RequestFailed{"req_bad", "terminal_spawn_failed",
                               "failed to spawn /nonexistent/shell: No such file or directory"}));
  EXPECT_EQ(supervisor().find("term_m1_1"), nullptr);
  EXPECT_TRUE(supervisor().terminal_inventory_envelopes().empty());
  EXPECT_EQ(create(), "term_m1_2");
}

TEST_F(Terminals, AWorkspaceRegisteredLaterCanHostTerminals) {
  TempDir later;
  std::string later_id = workspace::workspace_id(kMachine, later.path());
  supervisor().handle_command({TerminalCommand::Create{"req_early", later_id, 80, 24}});
  auto refused = wait_for_envelope("msg_req_early_failed");
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<RequestFailed>(refused->content).code, "workspace_not_found");

  supervisor().register_workspace(later.path());
  supervisor().handle_command({TerminalCommand::Create{"req_late", later_id, 80, 24}});
  auto created = wait_for_envelope("msg_term_m1_1_created");
  ASSERT_TRUE(created);
  EXPECT_EQ(std::get<TerminalCreated>(created->content).workspace_id, later_id);
  type("term_m1_1", 0, "pwd\n");
  EXPECT_TRUE(loop().wait_for_output("term_m1_1", later.path().string()));
  drop_supervisor();  // before `later` goes away
}

TEST_F(Terminals, OutputIsNumberedWhenItsEnvelopeIsBuilt) {
  ScopedEnv silent("SHELL", "/bin/true");
  auto id = create();
  ASSERT_TRUE(loop().wait_for_exit(id));
  ASSERT_EQ(loop().output(id), "");

  auto first = supervisor().envelope_for_event({TerminalEvent::Output{id, "hello", 0}});
  auto second = supervisor().envelope_for_event({TerminalEvent::Output{id, "world!", 0}});
  auto stray = supervisor().envelope_for_event({TerminalEvent::Output{"term_other", "x", 77}});
  EXPECT_EQ(first,
            to_all_uis("msg_" + id + "_0",
                       TerminalOutput{id, 0, protocol::TerminalEncoding::Base64, 5, "hello"}));
  EXPECT_EQ(second,
            to_all_uis("msg_" + id + "_5",
                       TerminalOutput{id, 5, protocol::TerminalEncoding::Base64, 6, "world!"}));
  EXPECT_EQ(stray, to_all_uis("msg_term_other_0",
                              TerminalOutput{"term_other", 0, protocol::TerminalEncoding::Base64, 1,
                                             "x"}));
  EXPECT_EQ(supervisor().find(id)->next_output_seq(), 11u);

  struct Case {
    std::string request;
    std::optional<std::uint64_t> from;
    std::string data;
    std::uint64_t start;
    bool resynchronized;
  };
  const Case cases[] = {
      {"req_no_start", std::nullopt, "helloworld!", 0, false},
      {"req_inside", 3, "loworld!", 3, false},
      {"req_at_end", 11, "", 11, false},
      {"req_after_end", 12, "", 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string& request = c.request;
    supervisor().handle_command({TerminalCommand::Snapshot{request, id, c.from}});
    std::string envelope = "msg_" + request + "_terminal_snapshot";
    EXPECT_EQ(wait_for_envelope(envelope),
              to_all_uis(envelope, TerminalSnapshotResult{
                                       request, id, c.start, 11, protocol::TerminalEncoding::Base64,
                                       c.data.size(), c.data, c.resynchronized, 0}));
  }
}

TEST_F(Terminals, InventoryListsRunningAndExitedTerminalsWithoutChangingThem) {
  auto running = create(100, 30);
  auto done = create();
  type(done, 0, "exit 7\n");
  ASSERT_TRUE(loop().wait_for_exit(done));
  type(running, 0, ": one\n");
  type(running, 1, ": two\n");

  auto inventory = supervisor().terminal_inventory_envelopes();
  ASSERT_EQ(inventory.size(), 3u);
  EXPECT_EQ(inventory[0],
            to_all_uis("msg_" + running + "_inventory",
                       TerminalCreated{std::nullopt, running, workspace(), 100, 30, 2}));
  EXPECT_EQ(inventory[1], to_all_uis("msg_" + done + "_inventory",
                                     TerminalCreated{std::nullopt, done, workspace(), 80, 24, 1}));
  EXPECT_EQ(inventory[2], to_all_uis("msg_" + done + "_inventory_exited", TerminalExited{done, 7}));
  EXPECT_EQ(supervisor().terminal_inventory_envelopes(), inventory);
}

}  // namespace
}  // namespace nolva::terminal::test
