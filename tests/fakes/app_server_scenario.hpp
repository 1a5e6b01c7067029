#pragma once

// What the fake `codex app-server --stdio` (tests/fakes/codex/app_server.cpp) reads from its
// environment. Shared by the fake and the tests that drive it.
//
// kLog     names a file that receives every line the fake reads, byte for byte, one line each.
// The pid file of fakes/codex_scenario.hpp receives "app-server <pid>" for the fake and
// "helper <pid>" for each helper it starts.
// kScript  names a file of "<method>\t<action>" lines. A method with lines there gets no
//          default answer; instead, each time a request with that method arrives, its actions
//          run in order ("<method>#<n>" lines, when present, serve its n-th request instead).
//          The method "@start" runs once before anything is read. Actions:
//            !stderr <text>   writes the text and a line feed to standard error
//            !exit            exits at once (status 0)
//            !hang            stops reading and never exits by itself
//            !helper          starts a helper in the fake's process group that sleeps for
//                             ten minutes with its standard streams on /dev/null
//            !helper-pipes    the same, but the helper keeps the fake's standard streams
//            !stray-pipes     the same as helper-pipes, in a session of its own
//            anything else    written to standard output as one line, "$ID" replaced by the
//                             request's id as JSON text
// kScenario picks what follows the answer to turn/start (thread ids are those of the request):
//   plain               progress notifications (some for another thread, some without a
//                       threadId), then turn/completed (the default)
//   markdown            as plain, but the answer is kMarkdownAnswer
//   other_turn          a turn/completed for turn_other (as params.turn.id) and one with
//                       turnId turn_other, then a request the daemon must refuse, then the
//                       real completion
//   hold                turn/started, then nothing until turn/interrupt, which completes it
//   approval_command    item/commandExecution/requestApproval with id 0, command "ls -la",
//                       cwd "/w"; completes once the answer arrives
//   approval_file       item/fileChange/requestApproval with id 4, grantRoot "/w/src", reason
//   approval_permissions item/permissions/requestApproval with id 12, reason, cwd, and
//                       permissions {"network":{"enabled":true},"fileSystem":null}
//   approval_file_changes  item/started announces the fileChange item item_files_1 with the
//                       two changes of kFileChanges (a.txt added with "hello\nworld\n";
//                       src/b.rs updated by a one-line diff), which the thread's
//                       turn then shows; then item/fileChange/requestApproval with id 5 naming
//                       it, reason and grantRoot null; completes once the answer arrives
//   approval_permission_grants  item/permissions/requestApproval with id 13, reason "needs
//                       the network and the project", cwd "/w", permissions
//                       {"network":{"enabled":true},"fileSystem":{"read":["/w/docs"],
//                       "write":["/w/src","/w/tests"]}}; completes once the answer arrives
//   unknown_request     a request of an unhandled method for this thread (id 3) and one for
//                       another thread (id "req-x"); completes once both are answered
//   exit_mid_turn       turn/started; once the daemon follows the turn (its second thread/read
//                       since turn/start), one delta, then exits
//   not_json            the same, but a line that is not JSON instead of the exit
//   create_fails        thread/start answers an error
//   turn_without_id     turn/start answers a turn without an id
// kScenarioFile names a file whose first word, when there is one, is used instead of kScenario;
// each app-server child reads it when it starts, so a test can pick the scenario turn by turn.
// kThreadsFile names a file where each child keeps the threads it created or ran (as JSON),
// the way Codex keeps its threads on disk; when unset, the scenario file's path followed by
// ".threads" serves, when that is set. Another child then lists those threads first (the most
// recently changed first) and reads a thread it has not touched as kept, with status
// "notLoaded": like a fresh Codex app-server, it knows nothing of a turn another child runs.
// thread/list lists the kept threads, then kListedThreads threads (thr_list_1 the most
// recent), at most `limit` in all.

#include <string_view>

namespace nolva::fakes::app_server {

namespace env {
inline constexpr const char* kScenario = "NOLVA_FAKE_APP_SERVER_SCENARIO";
inline constexpr const char* kLog = "NOLVA_FAKE_APP_SERVER_LOG";
inline constexpr const char* kScript = "NOLVA_FAKE_APP_SERVER_SCRIPT";
inline constexpr const char* kScenarioFile = "NOLVA_FAKE_APP_SERVER_SCENARIO_FILE";
inline constexpr const char* kThreadsFile = "NOLVA_FAKE_APP_SERVER_THREADS_FILE";
}  // namespace env

inline constexpr int kListedThreads = 7;
/// The id thread/start gives a new thread.
inline constexpr std::string_view kNewThreadId = "thr_new";
/// The id turn/start gives its turn.
inline constexpr std::string_view kTurnId = "turn_1";

/// markdown: the assistant's answer, Markdown with raw HTML in it.
inline constexpr std::string_view kMarkdownAnswer =
    "# Plan for the fix\n"
    "\n"
    "- read **notes.txt**\n"
    "- change `render()`\n"
    "\n"
    "```sh\n"
    "make test\n"
    "```\n"
    "\n"
    "Careful with <img src=x onerror=alert(1)> in the text, and [a bad link](javascript:alert(2)) "
    "next to [a good one](https://example.com/docs).\n"
    "\n"
    "| file | lines |\n"
    "|---|---:|\n"
    "| notes.txt | 4 |\n";

/// approval_file_changes: the `changes` of its fileChange item, as JSON text.
inline constexpr std::string_view kFileChanges = R"([
  {"path":"a.txt","kind":{"type":"add"},"diff":"hello\nworld\n"},
  {"path":"src/b.rs","kind":{"type":"update","move_path":null},"diff":"@@ -1 +1 @@\n-fn old() {}\n+fn new() {}\n"}])";
/// approval_file_changes: what the daemon's approval details say of those changes (the request
/// gives no reason).
inline constexpr std::string_view kFileChangesDetails =
    "diff --git a/a.txt b/a.txt\n"
    "kind: add\n"
    "--- a/a.txt\n"
    "+++ b/a.txt\n"
    "@@ -0,0 +1,2 @@\n"
    "+hello\n"
    "+world\n"
    "diff --git a/src/b.rs b/src/b.rs\n"
    "kind: update\n"
    "--- a/src/b.rs\n"
    "+++ b/src/b.rs\n"
    "@@ -1 +1 @@\n"
    "-fn old() {}\n"
    "+fn new() {}";

}  // namespace nolva::fakes::app_server
