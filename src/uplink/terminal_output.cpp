// Terminal output is batched per terminal and cut into bounded chunks, each numbered in the
// order it will be sent. The loop puts every other terminal event after all pending output.
#include <string>
#include <utility>
#include <variant>

#include "uplink/detail/terminal_output.hpp"
#include "platform/log_line.hpp"

namespace nolva::uplink::detail {
namespace {

using platform::LogLine;
using terminal::TerminalEvent;

// How a failed send names the event it was sending.
std::string describe(const TerminalEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        LogLine text("");
        if constexpr (std::is_same_v<T, TerminalEvent::Created>) {
          text.kv("type", "started").kv("terminal", e.terminal_id).kv("workspace", e.workspace_id)
              .kv("cols", e.cols).kv("rows", e.rows);
        } else if constexpr (std::is_same_v<T, TerminalEvent::Output>) {
          text.kv("type", "output").kv("terminal", e.terminal_id).kv("seq", e.seq)
              .kv("bytes", e.data.size());
        } else if constexpr (std::is_same_v<T, TerminalEvent::Resized>) {
          text.kv("type", "resized").kv("terminal", e.terminal_id).kv("cols", e.cols)
              .kv("rows", e.rows);
        } else if constexpr (std::is_same_v<T, TerminalEvent::Exited>) {
          text.kv("type", "exited").kv("terminal", e.terminal_id)
              .kv("exitCode", e.exit_code ? "Some(" + std::to_string(*e.exit_code) + ")"
                                          : std::string("None"));
        } else if constexpr (std::is_same_v<T, TerminalEvent::Snapshot>) {
          text.kv("type", "snapshot").kv("request", e.request_id).kv("terminal", e.terminal_id)
              .kv("startSeq", e.start_seq).kv("endSeq", e.end_seq).kv("bytes", e.data.size())
              .kv("nextInputSeq", e.next_input_seq);
        } else {
          text.kv("type", "failed").kv("request", e.request_id).kv("code", e.code);
        }
        return text.text().substr(1);  // drop the blank before the first pair
      },
      event.value);
}

void post_one(TerminalEvent event, terminal::TerminalSupervisor& terminals, Outbox& out) {
  std::string description = describe(event);
  out.terminal(terminals.envelope_for_event(std::move(event)), std::move(description));
}

}  // namespace

void post_terminal_event(TerminalEvent event, terminal::TerminalSupervisor& terminals,
                         Outbox& out) {
  constexpr std::size_t kMax = TerminalOutputQueue::kMaxChunk;
  auto* output = std::get_if<TerminalEvent::Output>(&event.value);
  if (!output || output->data.size() <= kMax) return post_one(std::move(event), terminals, out);

  const std::string& data = output->data;
  std::size_t chunks = (data.size() + kMax - 1) / kMax;
  out.log(LogLine("[terminal] split output")
              .kv("terminal", output->terminal_id)
              .kv("bytes", data.size())
              .kv("chunks", chunks)
              .kv("maxChunkBytes", kMax));
  for (std::size_t offset = 0; offset < data.size(); offset += kMax) {
    TerminalEvent chunk{TerminalEvent::Output{output->terminal_id, data.substr(offset, kMax), 0}};
    post_one(std::move(chunk), terminals, out);
  }
}

void TerminalOutputQueue::queue(TerminalEvent::Output output,
                                terminal::TerminalSupervisor& terminals, Outbox& out) {
  if (!pending_since_) pending_since_ = std::chrono::steady_clock::now();
  total_ += output.data.size();
  auto [it, inserted] = pending_.try_emplace(std::move(output.terminal_id));
  if (inserted) {
    it->second = std::move(output.data);
  } else {
    it->second += output.data;
  }
  if (total_ < kByteThreshold) return;
  flush("byte-threshold", terminals, out);
}

void TerminalOutputQueue::flush_if_due(terminal::TerminalSupervisor& terminals, Outbox& out) {
  if (!pending_since_ || std::chrono::steady_clock::now() - *pending_since_ < kFlushInterval) {
    return;
  }
  flush("interval", terminals, out);
}

void TerminalOutputQueue::flush(std::string_view trigger, terminal::TerminalSupervisor& terminals,
                                Outbox& out) {
  out.log(LogLine("[terminal] flush")
              .kv("trigger", trigger)
              .kv("terminals", pending_.size())
              .kv("totalBytes", total_));
  flush_all(terminals, out);
}

void TerminalOutputQueue::flush_all(terminal::TerminalSupervisor& terminals, Outbox& out) {
  pending_since_.reset();
  auto pending = std::exchange(pending_, {});
  total_ = 0;
  for (auto& [terminal_id, data] : pending) {
    post_terminal_event(TerminalEvent{TerminalEvent::Output{terminal_id, std::move(data), 0}},
                        terminals, out);
  }
}

}  // namespace nolva::uplink::detail
