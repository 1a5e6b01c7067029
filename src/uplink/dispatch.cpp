// Inbound messages and the replies the loop makes itself: machine snapshots, workspace add,
// git refresh, file lists, file and diff reads, thread snapshots. Everything here runs on the
// loop thread and only decides: replies and log lines go into the outbox, which the loop sends.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "uplink/detail/dispatch.hpp"
#include "codex_app_server/codex_app_server.hpp"
#include "git_state/git_state.hpp"
#include "platform/log_line.hpp"
#include "platform/utf8_text.hpp"
#include "workspace/workspace.hpp"

namespace nolva::uplink::detail {
namespace {

namespace fs = std::filesystem;
namespace proto = nolva::protocol;
namespace threads = nolva::codex_app_server;
using platform::LogLine;

std::string path_text(const fs::path& path) { return platform::decode_utf8_lossy(path.native()); }

// Component by component, as the registry compares roots: "/a/b", "/a/b/" and "/a//b" are
// the same; letter case is not ignored.
bool same_path(const fs::path& a, const fs::path& b) {
  auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part);
    }
    return out;
  };
  return components(a) == components(b);
}

// The threads whose approval waits, by root: the list must offer them even when they are not
// among the most recent (the user started others meanwhile).
threads::ThreadIdsByRoot waiting_threads(std::string_view machine_id,
                                         const std::vector<fs::path>& roots,
                                         const Workers* workers) {
  threads::ThreadIdsByRoot ids;
  if (!workers) return ids;
  for (const auto& root : roots) {
    for (auto& waiting : workers->waiting_turns(workspace::workspace_id(machine_id, root)))
      ids[root].push_back(std::move(waiting.thread_id));
  }
  return ids;
}

// A workspace snapshot never fails for want of threads: it goes out without them (but for
// those whose approval waits).
threads::WorkspaceThreads load_threads_or_none(std::string_view machine_id,
                                               const std::vector<fs::path>& roots, Outbox& out,
                                               const Workers* workers) {
  auto loaded = threads::load_workspace_threads(machine_id, roots, {},
                                                waiting_threads(machine_id, roots, workers));
  if (loaded) return std::move(*loaded);
  out.log(LogLine("[codex-app-server] thread snapshot unavailable")
              .kv("error", loaded.error().message()));
  return {};
}

// A thread read by a fresh app-server cannot know the turn another child runs: the daemon
// adds what that turn shows (running, its id, the approval that waits).
void overlay_turn(const Workers* workers, proto::AssistantThread& thread) {
  if (!workers) return;
  if (auto overlay = workers->thread_overlay(thread.workspace_id, thread.id))
    threads::apply_overlay(thread, *overlay);
}

// The root's threads as loaded, each with its turn's overlay; then every thread whose approval
// still waits and that nobody could read, as the turn knows it.
std::vector<proto::AssistantThread> threads_of(threads::WorkspaceThreads& loaded,
                                               std::string_view machine_id, const fs::path& root,
                                               const Workers* workers) {
  std::vector<proto::AssistantThread> list;
  if (auto found = loaded.find(root); found != loaded.end()) list = std::move(found->second);
  for (auto& thread : list) overlay_turn(workers, thread);
  if (!workers) return list;
  std::string workspace_id = workspace::workspace_id(machine_id, root);
  for (const auto& waiting : workers->waiting_turns(workspace_id)) {
    bool listed = std::any_of(list.begin(), list.end(), [&](const proto::AssistantThread& t) {
      return t.id == waiting.thread_id;
    });
    if (listed) continue;
    auto record = threads::unread_thread_record(workspace_id, waiting.thread_id);
    threads::apply_overlay(record, waiting.overlay);
    list.push_back(std::move(record));
  }
  return list;
}

void request_failed(Outbox& out, std::string request_id, std::string code, std::string message) {
  std::string id = "msg_" + request_id + "_failed";
  out.reply(proto::outbound_envelope(
      std::move(id),
      proto::RequestFailed{std::move(request_id), std::move(code), std::move(message)}));
}

// One root's `workspace.state.updated`, with its most recent threads.
void workspace_state(Dispatch& d, const fs::path& root, Outbox& out) {
  auto loaded = load_threads_or_none(d.machine_id, {root}, out, &d.workers);
  out.reply(workspace::workspace_snapshot_envelope(
      d.machine_id, root, threads_of(loaded, d.machine_id, root, &d.workers)));
}

void terminal_inventory(Dispatch& d, Outbox& out) {
  auto envelopes = d.workers.terminal_inventory();
  std::string text;
  for (const auto& envelope : envelopes) {
    text.clear();
    proto::encode_envelope(envelope, text);
    out.snapshot(text);
  }
  out.log(LogLine("[terminal] published inventory").kv("count", envelopes.size()));
}

void machine_snapshot(Dispatch& d, std::string request_id, Outbox& out) {
  out.log(LogLine("[machine] snapshot requested").kv("request", request_id));
  publish_workspace_snapshots(d.machine_id, d.settings.registered_workspace_roots, out, &d.workers);
  terminal_inventory(d, out);
  std::string id = "msg_" + d.machine_id + "_snapshot_finished";
  out.reply(proto::outbound_envelope(std::move(id),
                                     proto::MachineSnapshotFinished{request_id, d.machine_id}));
  out.log(LogLine("[machine] snapshot finished").kv("machine", d.machine_id).kv("request", request_id));
}

void add_workspace(Dispatch& d, proto::WorkspaceAddRequested request, Outbox& out) {
  auto added = workspace::add_workspace(d.paths, request.path);
  if (!added) {
    return request_failed(out, std::move(request.request_id), "workspace_add_failed",
                          added.error().message());
  }
  const fs::path& root = added->root;
  auto& roots = d.settings.registered_workspace_roots;
  bool known = std::any_of(roots.begin(), roots.end(),
                           [&](const fs::path& r) { return same_path(r, root); });
  if (!known) roots.push_back(root);
  d.workers.register_workspace(root);

  std::string workspace_id = workspace::workspace_id(d.machine_id, root);
  out.reply(proto::outbound_envelope(
      "msg_" + request.request_id + "_workspace_add_result",
      proto::WorkspaceAddResult{request.request_id, workspace_id, d.machine_id, path_text(root),
                                workspace::workspace_display_name(root), added->added}));
  workspace_state(d, root, out);
  out.log(LogLine("[workspace] added")
              .kv("path", request.path)
              .kv("root", path_text(root))
              .kv("added", added->added ? "true" : "false")
              .kv("request", request.request_id));
}

// A worker thread that cannot start ends the daemon, as a failed start of the main thread would.
Result<void, BrokerError> thread_failure(std::string message, Outbox& out) {
  out.log_error(message);
  return BrokerError{BrokerError::Kind::Io, {}, std::move(message)};
}

void unknown_workspace(std::string request_id, Outbox& out) {
  request_failed(out, std::move(request_id), "unknown_workspace",
                 "workspace is not registered on this daemon");
}

void git_refresh(Dispatch& d, proto::GitRefreshRequested request, Outbox& out) {
  auto root =
      workspace_root_for_id(d.machine_id, d.settings.registered_workspace_roots, request.workspace_id);
  if (!root) return unknown_workspace(std::move(request.request_id), out);
  workspace_state(d, *root, out);
  out.log(LogLine("[workspace] git refreshed")
              .kv("workspace", request.workspace_id)
              .kv("request", request.request_id));
}

void list_files(Dispatch& d, proto::WorkspaceFilesRequested request, Outbox& out) {
  auto root =
      workspace_root_for_id(d.machine_id, d.settings.registered_workspace_roots, request.workspace_id);
  if (!root) return unknown_workspace(std::move(request.request_id), out);
  auto files = git_state::list_workspace_files(*root);
  if (!files) {
    return request_failed(out, std::move(request.request_id), "workspace_files_failed",
                          files.error().message());
  }
  std::size_t count = files->paths.size();
  out.reply(proto::outbound_envelope(
      "msg_" + request.request_id + "_workspace_files_result",
      proto::WorkspaceFilesResult{request.request_id, request.workspace_id, std::move(files->paths),
                                  files->truncated}));
  out.log(LogLine("[workspace] files listed")
              .kv("workspace", request.workspace_id)
              .kv("count", count)
              .kv("truncated", files->truncated ? "true" : "false")
              .kv("request", request.request_id));
}

// File and diff reads differ only in the reader, the failure code and the reply's kind.
template <class Result_, class Request, class Reader>
void read_text(Dispatch& d, Request request, Reader reader, std::string_view failure_code,
               std::string_view id_suffix, std::string_view log_head, Outbox& out) {
  auto root =
      workspace_root_for_id(d.machine_id, d.settings.registered_workspace_roots, request.workspace_id);
  if (!root) return unknown_workspace(std::move(request.request_id), out);
  auto text = reader(*root, request.path);
  if (!text) {
    return request_failed(out, std::move(request.request_id), std::string(failure_code),
                          text.error().message());
  }
  std::string envelope_id = "msg_" + request.request_id + std::string(id_suffix);
  Result_ reply{request.request_id, request.workspace_id, request.path,
                proto::TextEncoding::Utf8, std::move(text->text), text->truncated};
  out.reply(proto::outbound_envelope(std::move(envelope_id), std::move(reply)));
  out.log(LogLine(log_head)
              .kv("workspace", request.workspace_id)
              .kv("path", request.path)
              .kv("request", request.request_id));
}

void thread_snapshot(Dispatch& d, proto::AssistantThreadSnapshotRequested request, Outbox& out) {
  auto root =
      workspace_root_for_id(d.machine_id, d.settings.registered_workspace_roots, request.workspace_id);
  if (!root) return unknown_workspace(std::move(request.request_id), out);
  auto thread =
      threads::load_thread_snapshot(d.machine_id, *root, request.thread_id, request.item_limit);
  if (!thread) {
    return request_failed(out, std::move(request.request_id), "assistant_thread_snapshot_failed",
                          thread.error().message());
  }
  if (!*thread) {
    return request_failed(out, std::move(request.request_id), "assistant_thread_not_found",
                          "assistant thread was not found");
  }
  overlay_turn(&d.workers, **thread);
  std::string envelope_id = "msg_" + request.request_id + "_assistant_thread_snapshot";
  proto::AssistantThreadSnapshotResult reply{request.request_id, request.workspace_id,
                                             std::move(**thread), false, std::nullopt};
  out.reply(proto::outbound_envelope(std::move(envelope_id), std::move(reply)));
  out.log(LogLine("[assistant-thread] snapshot published")
              .kv("workspace", request.workspace_id)
              .kv("thread", request.thread_id)
              .kv("request", request.request_id));
}

// Only Codex threads exist on this daemon; what each refusal says depends on the request.
template <class Request>
constexpr std::string_view unsupported_provider_text() {
  if constexpr (std::is_same_v<Request, proto::AssistantThreadSnapshotRequested>)
    return "only Codex thread snapshots are supported";
  else if constexpr (std::is_same_v<Request, proto::AssistantThreadCreateRequested>)
    return "only Codex thread creation is supported";
  else if constexpr (std::is_same_v<Request, proto::AssistantThreadMessageRequested>)
    return "only Codex thread messages are supported";
  else if constexpr (std::is_same_v<Request, proto::AssistantThreadApprovalRequested>)
    return "only Codex thread approvals are supported";
  else
    return "only Codex thread interruption is supported";
}

threads::CodexThreadCommand thread_command(proto::AssistantThreadCreateRequested body) {
  return threads::command::Create{std::move(body.request_id), std::move(body.workspace_id),
                                  std::move(body.title), std::move(body.text),
                                  std::move(body.model)};
}
threads::CodexThreadCommand thread_command(proto::AssistantThreadMessageRequested body) {
  return threads::command::Message{std::move(body.request_id), std::move(body.workspace_id),
                                   std::move(body.thread_id), std::move(body.text)};
}
threads::CodexThreadCommand thread_command(proto::AssistantThreadApprovalRequested body) {
  return threads::command::Approval{std::move(body.request_id), std::move(body.workspace_id),
                                    std::move(body.thread_id), std::move(body.approval_id),
                                    body.decision};
}
threads::CodexThreadCommand thread_command(proto::AssistantThreadInterruptRequested body) {
  return threads::command::Interrupt{std::move(body.request_id), std::move(body.workspace_id),
                                     std::move(body.thread_id)};
}

template <class Request>
void assistant_request(Dispatch& d, Request body, Outbox& out) {
  if (body.provider != proto::AssistantProvider::Codex) {
    return request_failed(out, std::move(body.request_id), "unsupported_assistant_provider",
                          std::string(unsupported_provider_text<Request>()));
  }
  if constexpr (std::is_same_v<Request, proto::AssistantThreadSnapshotRequested>) {
    thread_snapshot(d, std::move(body), out);
  } else {
    d.workers.thread_command(thread_command(std::move(body)));
  }
}

// Kinds the daemon only sends are logged (as received) and ignored; every kind it accepts
// has its branch here, or the build fails.
Result<void, BrokerError> dispatch(Dispatch& d, proto::MessageContent content, Outbox& out) {
  return std::visit(
      [&](auto&& body) -> Result<void, BrokerError> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, proto::MachineSnapshotRequested>) {
          machine_snapshot(d, std::move(body.request_id), out);
        } else if constexpr (std::is_same_v<T, proto::TerminalCreateRequested>) {
          d.workers.terminal_command({terminal::TerminalCommand::Create{
              std::move(body.request_id), std::move(body.workspace_id), body.cols, body.rows}});
        } else if constexpr (std::is_same_v<T, proto::TerminalInput>) {
          d.workers.terminal_command({terminal::TerminalCommand::Input{
              std::move(body.terminal_id), std::move(body.data), body.seq}});
        } else if constexpr (std::is_same_v<T, proto::TerminalResizeRequested>) {
          d.workers.terminal_command({terminal::TerminalCommand::Resize{
              std::move(body.request_id), std::move(body.terminal_id), body.cols, body.rows}});
        } else if constexpr (std::is_same_v<T, proto::TerminalSnapshotRequested>) {
          d.workers.terminal_command({terminal::TerminalCommand::Snapshot{
              std::move(body.request_id), std::move(body.terminal_id), body.from_seq}});
        } else if constexpr (std::is_same_v<T, proto::CodexExecRequested>) {
          auto started = d.workers.exec_command(codex_delegate::CodexExecRequest{
              std::move(body.request_id), std::move(body.workspace_id), std::move(body.prompt),
              body.timeout_ms});
          if (!started) return thread_failure(started.error().message(), out);
        } else if constexpr (std::is_same_v<T, proto::WorkspaceAddRequested>) {
          add_workspace(d, std::move(body), out);
        } else if constexpr (std::is_same_v<T, proto::GitRefreshRequested>) {
          git_refresh(d, std::move(body), out);
        } else if constexpr (std::is_same_v<T, proto::FileReadRequested>) {
          read_text<proto::FileReadResult>(d, std::move(body), git_state::read_workspace_file,
                                           "file_read_failed", "_file_read_result", "[file] read",
                                           out);
        } else if constexpr (std::is_same_v<T, proto::DiffReadRequested>) {
          read_text<proto::DiffReadResult>(d, std::move(body), git_state::read_workspace_diff,
                                           "diff_read_failed", "_diff_read_result", "[diff] read",
                                           out);
        } else if constexpr (std::is_same_v<T, proto::WorkspaceFilesRequested>) {
          list_files(d, std::move(body), out);
        } else if constexpr (std::is_same_v<T, proto::TerminalCloseRequested>) {
          d.workers.terminal_command({terminal::TerminalCommand::Close{
              std::move(body.request_id), std::move(body.terminal_id)}});
        } else if constexpr (requires { body.provider; }) {  // the five assistant requests
          assistant_request(d, std::move(body), out);
        } else {
          static_assert(T::direction != proto::Direction::ToDaemon,
                        "a kind the daemon accepts needs its handler");
        }
        return {};
      },
      std::move(content));
}

}  // namespace

Result<void, BrokerError> handle_inbound_message(Dispatch& d, ReadResult& message, Outbox& out) {
  switch (message.kind) {
    case ReadResult::Kind::Text:
      return handle_inbound_text(d, message.payload, out);
    case ReadResult::Kind::Binary:
      out.log(LogLine("[broker] received binary").kv("bytes", message.payload.size()));
      return {};
    case ReadResult::Kind::Close: {
      LogLine line("[broker] close requested");
      line.kv("machine", d.machine_id);
      if (message.close_code) {
        line.kv("code", *message.close_code).kv("reason", platform::debug_quoted(message.close_reason));
      } else {
        line.raw("code=none reason=none");
      }
      out.log(line);
      return {};
    }
    default:
      return {};
  }
}

Result<void, BrokerError> handle_inbound_text(Dispatch& d, std::string_view text, Outbox& out) {
  auto envelope = proto::decode_envelope(text);
  if (!envelope) {
    out.log(LogLine("[broker] ignored invalid message").kv("error", envelope.error().message));
    return {};
  }
  out.log(LogLine("[broker] received envelope")
              .kv("message", envelope->id)
              .kv("contentType", proto::content_type_from_json(text))
              .kv("targetKind", proto::target_kind_label(envelope->to))
              .kv("bytes", text.size()));
  return dispatch(d, std::move(envelope->content), out);
}

std::optional<fs::path> workspace_root_for_id(std::string_view machine_id,
                                              const std::vector<fs::path>& roots,
                                              std::string_view workspace_id) {
  for (const auto& root : roots) {
    if (workspace::workspace_id(machine_id, root) == workspace_id) return root;
  }
  return std::nullopt;
}

void publish_workspace_snapshots(std::string_view machine_id, const std::vector<fs::path>& roots,
                                 Outbox& out, const Workers* workers) {
  auto loaded = load_threads_or_none(machine_id, roots, out, workers);
  std::uint64_t total = 0;
  for (const auto& root : roots) {
    auto envelope = workspace::workspace_snapshot_envelope(
        machine_id, root, threads_of(loaded, machine_id, root, workers));
    const auto& state = std::get<proto::WorkspaceStateUpdated>(envelope.content);
    std::string text;
    proto::encode_envelope(envelope, text);
    total += text.size();
    out.log(LogLine("[workspace] publishing snapshot")
                .kv("workspace", state.workspace_id)
                .kv("bytes", text.size())
                .kv("assistantThreads", state.assistant_threads.size()));
    out.snapshot(std::move(text));
  }
  out.log(LogLine("[workspace] published snapshots").kv("count", roots.size()).kv("bytes", total));
}

}  // namespace nolva::uplink::detail
