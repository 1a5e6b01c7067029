#include <string>
#include <utility>

#include "terminal/terminal.hpp"

namespace nolva::terminal {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using protocol::outbound_envelope;
using protocol::TerminalEncoding;

}  // namespace

protocol::Envelope TerminalEvent::into_envelope() && {
  return std::visit(
      Overloaded{
          [](Created&& e) {
            std::string id = "msg_" + e.terminal_id + "_created";
            return outbound_envelope(
                std::move(id),
                protocol::TerminalCreated{std::move(e.request_id), std::move(e.terminal_id),
                                          std::move(e.workspace_id), e.cols, e.rows, 0});
          },
          [](Output&& e) {
            std::string id = "msg_" + e.terminal_id + "_" + std::to_string(e.seq);
            std::uint64_t length = e.data.size();
            return outbound_envelope(
                std::move(id),
                protocol::TerminalOutput{std::move(e.terminal_id), e.seq, TerminalEncoding::Base64,
                                         length, std::move(e.data)});
          },
          [](Resized&& e) {
            std::string id = "msg_" + e.terminal_id + "_resized";
            return outbound_envelope(
                std::move(id), protocol::TerminalResized{std::move(e.terminal_id), e.cols, e.rows});
          },
          [](Exited&& e) {
            std::string id = "msg_" + e.terminal_id + "_exited";
            return outbound_envelope(
                std::move(id), protocol::TerminalExited{std::move(e.terminal_id), e.exit_code});
          },
          [](Snapshot&& e) {
            std::string id = "msg_" + e.request_id + "_terminal_snapshot";
            std::uint64_t length = e.data.size();
            return outbound_envelope(
                std::move(id), protocol::TerminalSnapshotResult{
                                   std::move(e.request_id), std::move(e.terminal_id), e.start_seq,
                                   e.end_seq, TerminalEncoding::Base64, length, std::move(e.data),
                                   e.resynchronized, e.next_input_seq});
          },
          [](Failed&& e) {
            std::string id = "msg_" + e.request_id + "_failed";
            return outbound_envelope(
                std::move(id), protocol::RequestFailed{std::move(e.request_id), std::move(e.code),
                                                       std::move(e.message)});
          },
      },
      std::move(value));
}

std::string TerminalError::message() const {
  switch (kind) {
    case Kind::Pty:
      return pty.message();
    case Kind::Thread:
      return "failed to spawn thread";
    case Kind::InputQueueFull:
      return "input queue full: " + std::to_string(waiting) +
             " bytes are already waiting for the terminal to read them";
  }
  return "terminal error";
}

}  // namespace nolva::terminal
