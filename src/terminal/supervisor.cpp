#include <string>
#include <utility>

#include "platform/log_line.hpp"
#include "terminal/detail/process.hpp"
#include "terminal/terminal.hpp"
#include "workspace/workspace.hpp"

namespace nolva::terminal {

namespace {

using platform::LogLine;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string not_running(const std::string& terminal_id) {
  return "terminal " + terminal_id + " is not running";
}

}  // namespace

TerminalSupervisor::TerminalSupervisor(std::string machine_id,
                                       const std::vector<std::filesystem::path>& workspace_roots,
                                       TerminalEventSender events, TerminalOptions options)
    : events_(std::move(events)), machine_id_(std::move(machine_id)), options_(std::move(options)) {
  for (const auto& root : workspace_roots) register_workspace(root);
}

TerminalSupervisor::~TerminalSupervisor() {
  // Hang every shell up first, so they all end together rather than one grace each.
  for (auto& terminal : terminals_) terminal->hang_up();
  auto deadline = std::chrono::steady_clock::now() + options_.hangup_grace;
  for (auto& terminal : terminals_) terminal->finish_close(deadline);
}

void TerminalSupervisor::register_workspace(const std::filesystem::path& root) {
  workspaces_.insert_or_assign(workspace::workspace_id(machine_id_, root), root);
}

void TerminalSupervisor::handle_command(TerminalCommand command) {
  std::visit(Overloaded{
                 [this](TerminalCommand::Create&& c) { create(std::move(c)); },
                 [this](TerminalCommand::Input&& c) { input(std::move(c)); },
                 [this](TerminalCommand::Resize&& c) { resize(std::move(c)); },
                 [this](TerminalCommand::Snapshot&& c) { snapshot(std::move(c)); },
                 [this](TerminalCommand::Close&& c) { close(std::move(c)); },
             },
             std::move(command.value));
}

void TerminalSupervisor::send_failed(std::string request_id, std::string code,
                                     std::string message) {
  post(TerminalEvent{
      TerminalEvent::Failed{std::move(request_id), std::move(code), std::move(message)}});
}

protocol::Envelope TerminalSupervisor::envelope_for_event(TerminalEvent event) {
  if (auto* output = std::get_if<TerminalEvent::Output>(&event.value)) {
    detail::TerminalProcess* terminal = find_mutable(output->terminal_id);
    output->seq = terminal != nullptr ? terminal->record_output(output->data) : 0;
  } else if (auto* exited = std::get_if<TerminalEvent::Exited>(&event.value)) {
    if (detail::TerminalProcess* terminal = find_mutable(exited->terminal_id)) {
      terminal->record_exit(exited->exit_code);
    }
  }
  return std::move(event).into_envelope();
}

std::vector<protocol::Envelope> TerminalSupervisor::terminal_inventory_envelopes() const {
  std::vector<protocol::Envelope> out;
  out.reserve(terminals_.size());
  for (const auto& terminal : terminals_) {
    const std::string& id = terminal->id();
    out.push_back(protocol::outbound_envelope(
        "msg_" + id + "_inventory",
        protocol::TerminalCreated{std::nullopt, id, terminal->workspace_id(), terminal->cols(),
                                  terminal->rows(), terminal->next_input_seq()}));
    if (terminal->exited()) {
      out.push_back(protocol::outbound_envelope(
          "msg_" + id + "_inventory_exited", protocol::TerminalExited{id, terminal->exit_code()}));
    }
  }
  return out;
}

const detail::TerminalProcess* TerminalSupervisor::find(std::string_view terminal_id) const {
  auto it = by_id_.find(std::string(terminal_id));
  return it == by_id_.end() ? nullptr : it->second;
}

detail::TerminalProcess* TerminalSupervisor::find_mutable(std::string_view terminal_id) {
  auto it = by_id_.find(std::string(terminal_id));
  return it == by_id_.end() ? nullptr : it->second;
}

void TerminalSupervisor::post(TerminalEvent event) {
  // A closed channel means the loop is gone; the event has nowhere to go.
  events_.send(std::move(event));
}

void TerminalSupervisor::create(TerminalCommand::Create c) {
  auto workspace = workspaces_.find(c.workspace_id);
  if (workspace == workspaces_.end()) {
    send_failed(std::move(c.request_id), "workspace_not_found",
                "workspace " + c.workspace_id + " is not registered on this machine");
    return;
  }
  const std::filesystem::path& root = workspace->second;
  std::string id = "term_" + machine_id_ + "_" + std::to_string(next_terminal_number_++);
  LogLine("[terminal] spawn")
      .kv("terminal", id)
      .kv("workspace", c.workspace_id)
      .kv("cwd", root.string())
      .kv("cols", c.cols)
      .kv("rows", c.rows)
      .emit();
  auto started =
      detail::TerminalProcess::spawn(id, c.workspace_id, root, c.cols, c.rows, events_, options_);
  if (!started) {
    send_failed(std::move(c.request_id), "terminal_spawn_failed", started.error().message());
    return;
  }
  by_id_.emplace(id, started->get());
  terminals_.push_back(std::move(*started));
  post(TerminalEvent{TerminalEvent::Created{std::move(c.request_id), std::move(id),
                                            std::move(c.workspace_id), c.cols, c.rows}});
  terminals_.back()->announce();
}

void TerminalSupervisor::input(TerminalCommand::Input c) {
  detail::TerminalProcess* terminal = find_mutable(c.terminal_id);
  if (terminal == nullptr) {
    LogLine("[terminal] ignored input")
        .kv("terminal", c.terminal_id)
        .kv("reason", "unknown_terminal")
        .emit();
    return;
  }
  terminal->input(c.seq, std::move(c.data));
}

void TerminalSupervisor::resize(TerminalCommand::Resize c) {
  detail::TerminalProcess* terminal = find_mutable(c.terminal_id);
  if (terminal == nullptr) {
    send_failed(std::move(c.request_id), "terminal_not_found", not_running(c.terminal_id));
    return;
  }
  LogLine("[terminal] resize")
      .kv("terminal", c.terminal_id)
      .kv("cols", c.cols)
      .kv("rows", c.rows)
      .emit();
  if (auto r = terminal->resize(c.cols, c.rows); !r) {
    send_failed(std::move(c.request_id), "terminal_resize_failed", r.error().message());
    return;
  }
  post(TerminalEvent{TerminalEvent::Resized{std::move(c.terminal_id), c.cols, c.rows}});
}

void TerminalSupervisor::snapshot(TerminalCommand::Snapshot c) {
  const detail::TerminalProcess* terminal = find(c.terminal_id);
  if (terminal == nullptr) {
    send_failed(std::move(c.request_id), "terminal_not_found", not_running(c.terminal_id));
    return;
  }
  post(TerminalEvent{terminal->snapshot(std::move(c.request_id), c.from_seq)});
}

void TerminalSupervisor::close(TerminalCommand::Close c) {
  detail::TerminalProcess* terminal = find_mutable(c.terminal_id);
  if (terminal == nullptr || terminal->exited()) {
    // Without a request id there is nobody to answer, as for input to such a terminal.
    if (c.request_id) {
      send_failed(std::move(*c.request_id), "terminal_not_found", not_running(c.terminal_id));
    } else {
      LogLine("[terminal] ignored close")
          .kv("terminal", c.terminal_id)
          .kv("reason", terminal == nullptr ? "unknown_terminal" : "exited")
          .emit();
    }
    return;
  }
  LogLine("[terminal] close").kv("terminal", c.terminal_id).emit();
  terminal->close();
}

}  // namespace nolva::terminal
