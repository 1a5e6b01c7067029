// Inbound messages and the replies the loop makes itself: machine snapshots, workspace add,
// git refresh, file and diff reads, thread snapshots. Everything here runs on the loop thread.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "broker/detail/session.hpp"
#include "codex_app_server/codex_app_server.hpp"
#include "git_state/git_state.hpp"
#include "platform/log_line.hpp"
#include "platform/utf8_text.hpp"
#include "workspace/workspace.hpp"

namespace nolva::broker::detail {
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

// A workspace snapshot never fails for want of threads: it goes out without them.
threads::WorkspaceThreads load_threads_or_none(std::string_view machine_id,
                                               const std::vector<fs::path>& roots) {
  auto loaded = threads::load_workspace_threads(machine_id, roots);
  if (loaded) return std::move(*loaded);
  LogLine("[codex-app-server] thread snapshot unavailable")
      .kv("error", loaded.error().message())
      .emit();
  return {};
}

std::vector<proto::AssistantThread> threads_of(threads::WorkspaceThreads& loaded,
                                               const fs::path& root) {
  auto found = loaded.find(root);
  if (found == loaded.end()) return {};
  return std::move(found->second);
}

// One root's `workspace.state.updated`, with its most recent threads.
Result<void, BrokerError> send_workspace_state(Session& session, const fs::path& root) {
  auto loaded = load_threads_or_none(session.machine_id(), {root});
  auto envelope =
      workspace::workspace_snapshot_envelope(session.machine_id(), root, threads_of(loaded, root));
  return send_envelope(session.socket, envelope);
}

Result<void, BrokerError> machine_snapshot(Session& session, std::string request_id) {
  LogLine("[machine] snapshot requested").kv("request", request_id).emit();
  if (auto r = publish_workspace_snapshots(session.socket, session.machine_id(),
                                           session.settings.registered_workspace_roots);
      !r)
    return r;
  if (auto r = publish_terminal_inventory(session.socket, session.terminals); !r) return r;
  return publish_machine_snapshot_finished(session.socket, session.machine_id(),
                                           std::move(request_id));
}

Result<void, BrokerError> add_workspace(Session& session, proto::WorkspaceAddRequested request) {
  auto added = workspace::add_workspace(session.paths, request.path);
  if (!added) {
    return send_request_failed(session.socket, std::move(request.request_id),
                               "workspace_add_failed", added.error().message());
  }
  const fs::path& root = added->root;
  auto& roots = session.settings.registered_workspace_roots;
  bool known = std::any_of(roots.begin(), roots.end(),
                           [&](const fs::path& r) { return same_path(r, root); });
  if (!known) roots.push_back(root);
  session.terminals.register_workspace(root);
  session.exec_jobs.register_workspace(root);
  session.threads.register_workspace(root);

  std::string workspace_id = workspace::workspace_id(session.machine_id(), root);
  auto result = proto::outbound_envelope(
      "msg_" + request.request_id + "_workspace_add_result",
      proto::WorkspaceAddResult{request.request_id, workspace_id, session.machine_id(),
                                path_text(root), workspace::workspace_display_name(root),
                                added->added});
  if (auto r = send_envelope(session.socket, result); !r) return r;
  if (auto r = send_workspace_state(session, root); !r) return r;
  LogLine("[workspace] added")
      .kv("path", request.path)
      .kv("root", path_text(root))
      .kv("added", added->added ? "true" : "false")
      .kv("request", request.request_id)
      .emit();
  return {};
}

// A worker thread that cannot start ends the daemon, as a failed start of the main thread would.
Result<void, BrokerError> thread_failure(std::string message) {
  platform::write_all_ignoring_errors(2, message + "\n");
  return BrokerError{BrokerError::Kind::Io, {}, std::move(message)};
}

Result<void, BrokerError> unknown_workspace(Session& session, std::string request_id) {
  return send_request_failed(session.socket, std::move(request_id), "unknown_workspace",
                             "workspace is not registered on this daemon");
}

Result<void, BrokerError> git_refresh(Session& session, proto::GitRefreshRequested request) {
  auto root = workspace_root_for_id(session.machine_id(),
                                    session.settings.registered_workspace_roots,
                                    request.workspace_id);
  if (!root) return unknown_workspace(session, std::move(request.request_id));
  if (auto r = send_workspace_state(session, *root); !r) return r;
  LogLine("[workspace] git refreshed")
      .kv("workspace", request.workspace_id)
      .kv("request", request.request_id)
      .emit();
  return {};
}

// File and diff reads differ only in the reader, the failure code and the reply's kind.
template <class Result_, class Request, class Reader>
Result<void, BrokerError> read_text(Session& session, Request request, Reader reader,
                                    std::string_view failure_code, std::string_view id_suffix,
                                    std::string_view log_head) {
  auto root = workspace_root_for_id(session.machine_id(),
                                    session.settings.registered_workspace_roots,
                                    request.workspace_id);
  if (!root) return unknown_workspace(session, std::move(request.request_id));
  auto text = reader(*root, request.path);
  if (!text) {
    return send_request_failed(session.socket, std::move(request.request_id),
                               std::string(failure_code), text.error().message());
  }
  std::string envelope_id = "msg_" + request.request_id + std::string(id_suffix);
  Result_ reply{request.request_id, request.workspace_id, request.path,
                proto::TextEncoding::Utf8, std::move(text->text), text->truncated};
  if (auto r = send_envelope(session.socket, proto::outbound_envelope(std::move(envelope_id),
                                                                      std::move(reply)));
      !r)
    return r;
  LogLine(log_head)
      .kv("workspace", request.workspace_id)
      .kv("path", request.path)
      .kv("request", request.request_id)
      .emit();
  return {};
}

Result<void, BrokerError> thread_snapshot(Session& session,
                                          proto::AssistantThreadSnapshotRequested request) {
  auto root = workspace_root_for_id(session.machine_id(),
                                    session.settings.registered_workspace_roots,
                                    request.workspace_id);
  if (!root) return unknown_workspace(session, std::move(request.request_id));
  auto thread = threads::load_thread_snapshot(session.machine_id(), *root, request.thread_id,
                                              request.item_limit);
  if (!thread) {
    return send_request_failed(session.socket, std::move(request.request_id),
                               "assistant_thread_snapshot_failed", thread.error().message());
  }
  if (!*thread) {
    return send_request_failed(session.socket, std::move(request.request_id),
                               "assistant_thread_not_found", "assistant thread was not found");
  }
  std::string envelope_id = "msg_" + request.request_id + "_assistant_thread_snapshot";
  proto::AssistantThreadSnapshotResult reply{request.request_id, request.workspace_id,
                                             std::move(**thread), false, std::nullopt};
  if (auto r = send_envelope(session.socket, proto::outbound_envelope(std::move(envelope_id),
                                                                      std::move(reply)));
      !r)
    return r;
  LogLine("[assistant-thread] snapshot published")
      .kv("workspace", request.workspace_id)
      .kv("thread", request.thread_id)
      .kv("request", request.request_id)
      .emit();
  return {};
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
Result<void, BrokerError> assistant_request(Session& session, Request body) {
  if (body.provider != proto::AssistantProvider::Codex) {
    return send_request_failed(session.socket, std::move(body.request_id),
                               "unsupported_assistant_provider",
                               std::string(unsupported_provider_text<Request>()));
  }
  if constexpr (std::is_same_v<Request, proto::AssistantThreadSnapshotRequested>) {
    return thread_snapshot(session, std::move(body));
  } else {
    session.threads.handle_command(thread_command(std::move(body)));
    return {};
  }
}

// Types the daemon only sends (and anything else it does not act on) are logged and ignored.
Result<void, BrokerError> dispatch(Session& session, proto::MessageContent content) {
  return std::visit(
      [&](auto&& body) -> Result<void, BrokerError> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, proto::MachineSnapshotRequested>) {
          return machine_snapshot(session, std::move(body.request_id));
        } else if constexpr (std::is_same_v<T, proto::TerminalCreateRequested>) {
          session.terminals.handle_command({terminal::TerminalCommand::Create{
              std::move(body.request_id), std::move(body.workspace_id), body.cols, body.rows}});
        } else if constexpr (std::is_same_v<T, proto::TerminalInput>) {
          session.terminals.handle_command({terminal::TerminalCommand::Input{
              std::move(body.terminal_id), std::move(body.data), body.seq}});
        } else if constexpr (std::is_same_v<T, proto::TerminalResizeRequested>) {
          session.terminals.handle_command({terminal::TerminalCommand::Resize{
              std::move(body.request_id), std::move(body.terminal_id), body.cols, body.rows}});
        } else if constexpr (std::is_same_v<T, proto::TerminalSnapshotRequested>) {
          session.terminals.handle_command({terminal::TerminalCommand::Snapshot{
              std::move(body.request_id), std::move(body.terminal_id), body.from_seq}});
        } else if constexpr (std::is_same_v<T, proto::CodexExecRequested>) {
          auto started = session.exec_jobs.handle_command(codex_delegate::CodexExecRequest{
              std::move(body.request_id), std::move(body.workspace_id), std::move(body.prompt),
              body.timeout_ms});
          if (!started) return thread_failure(started.error().message());
        } else if constexpr (std::is_same_v<T, proto::WorkspaceAddRequested>) {
          return add_workspace(session, std::move(body));
        } else if constexpr (std::is_same_v<T, proto::GitRefreshRequested>) {
          return git_refresh(session, std::move(body));
        } else if constexpr (std::is_same_v<T, proto::FileReadRequested>) {
          return read_text<proto::FileReadResult>(session, std::move(body),
                                                  git_state::read_workspace_file,
                                                  "file_read_failed", "_file_read_result",
                                                  "[file] read");
        } else if constexpr (std::is_same_v<T, proto::DiffReadRequested>) {
          return read_text<proto::DiffReadResult>(session, std::move(body),
                                                  git_state::read_workspace_diff,
                                                  "diff_read_failed", "_diff_read_result",
                                                  "[diff] read");
        } else if constexpr (requires { body.provider; }) {  // the five assistant requests
          return assistant_request(session, std::move(body));
        }
        return {};
      },
      std::move(content));
}

}  // namespace

Result<void, BrokerError> send_envelope(Connection& socket, const proto::Envelope& envelope) {
  std::string text;
  text.reserve(128);
  proto::encode_envelope(envelope, text);
  auto sent = socket.send_text(text);
  if (!sent) {
    LogLine("[broker] publish failed")
        .kv("message", envelope.id)
        .kv("contentType", proto::content_type(envelope.content))
        .kv("targetKind", proto::target_kind_label(envelope.to))
        .kv("error", sent.error().detail)
        .emit();
    return sent.error();
  }
  return {};
}

Result<void, BrokerError> send_request_failed(Connection& socket, std::string request_id,
                                              std::string code, std::string message) {
  std::string id = "msg_" + request_id + "_failed";
  return send_envelope(socket, proto::outbound_envelope(
                                   std::move(id), proto::RequestFailed{std::move(request_id),
                                                                       std::move(code),
                                                                       std::move(message)}));
}

Result<void, BrokerError> handle_inbound_message(Session& session, ReadResult& message) {
  switch (message.kind) {
    case ReadResult::Kind::Text:
      return handle_inbound_text(session, message.payload);
    case ReadResult::Kind::Binary:
      LogLine("[broker] received binary").kv("bytes", message.payload.size()).emit();
      return {};
    case ReadResult::Kind::Close: {
      LogLine line("[broker] close requested");
      line.kv("machine", session.machine_id());
      if (message.close_code) {
        line.kv("code", *message.close_code).kv("reason", platform::debug_quoted(message.close_reason));
      } else {
        line.raw("code=none reason=none");
      }
      line.emit();
      return {};
    }
    default:
      return {};
  }
}

Result<void, BrokerError> handle_inbound_text(Session& session, std::string_view text) {
  auto envelope = proto::decode_envelope(text);
  if (!envelope) {
    LogLine("[broker] ignored invalid message").kv("error", envelope.error().message).emit();
    return {};
  }
  LogLine("[broker] received envelope")
      .kv("message", envelope->id)
      .kv("contentType", proto::content_type_from_json(text))
      .kv("targetKind", proto::target_kind_label(envelope->to))
      .kv("bytes", text.size())
      .emit();
  return dispatch(session, std::move(envelope->content));
}

std::optional<fs::path> workspace_root_for_id(std::string_view machine_id,
                                              const std::vector<fs::path>& roots,
                                              std::string_view workspace_id) {
  for (const auto& root : roots) {
    if (workspace::workspace_id(machine_id, root) == workspace_id) return root;
  }
  return std::nullopt;
}

Result<void, BrokerError> publish_workspace_snapshots(Connection& socket,
                                                      std::string_view machine_id,
                                                      const std::vector<fs::path>& roots) {
  auto loaded = load_threads_or_none(machine_id, roots);
  std::uint64_t total = 0;
  std::string text;
  for (const auto& root : roots) {
    auto envelope = workspace::workspace_snapshot_envelope(machine_id, root, threads_of(loaded, root));
    const auto& state = std::get<proto::WorkspaceStateUpdated>(envelope.content);
    text.clear();
    proto::encode_envelope(envelope, text);
    total += text.size();
    LogLine("[workspace] publishing snapshot")
        .kv("workspace", state.workspace_id)
        .kv("bytes", text.size())
        .kv("assistantThreads", state.assistant_threads.size())
        .emit();
    if (auto r = socket.send_text(text); !r) return r.error();
  }
  LogLine("[workspace] published snapshots").kv("count", roots.size()).kv("bytes", total).emit();
  return {};
}

Result<void, BrokerError> publish_terminal_inventory(Connection& socket,
                                                     const terminal::TerminalSupervisor& terminals) {
  auto envelopes = terminals.terminal_inventory_envelopes();
  std::string text;
  for (const auto& envelope : envelopes) {
    text.clear();
    proto::encode_envelope(envelope, text);
    if (auto r = socket.send_text(text); !r) return r.error();
  }
  LogLine("[terminal] published inventory").kv("count", envelopes.size()).emit();
  return {};
}

Result<void, BrokerError> publish_machine_snapshot_finished(Connection& socket,
                                                            std::string_view machine_id,
                                                            std::string request_id) {
  std::string id = "msg_" + std::string(machine_id) + "_snapshot_finished";
  auto envelope = proto::outbound_envelope(
      std::move(id), proto::MachineSnapshotFinished{request_id, std::string(machine_id)});
  if (auto r = send_envelope(socket, envelope); !r) return r;
  LogLine("[machine] snapshot finished").kv("machine", machine_id).kv("request", request_id).emit();
  return {};
}

}  // namespace nolva::broker::detail
