#include "uplink/detail/outbox.hpp"

#include <utility>

namespace nolva::uplink::detail {
namespace {

using platform::LogLine;

std::string encode(const protocol::Envelope& envelope) {
  std::string text;
  text.reserve(128);
  protocol::encode_envelope(envelope, text);
  return text;
}

Result<void, BrokerError> send(Connection& socket, const Outbox::Message& message) {
  auto sent = socket.send_text(message.text);
  if (sent) return {};
  switch (message.kind) {
    case Outbox::Kind::Reply:
      LogLine("[broker] publish failed").raw(message.context).kv("error", sent.error().detail).emit();
      break;
    case Outbox::Kind::Terminal:
      LogLine("[terminal] publish failed").raw(message.context).kv("error", sent.error().detail).emit();
      break;
    case Outbox::Kind::Snapshot:
      break;
  }
  return sent.error();
}

}  // namespace

void Outbox::reply(const protocol::Envelope& envelope) {
  LogLine context("");
  context.kv("message", envelope.id)
      .kv("contentType", protocol::content_type(envelope.content))
      .kv("targetKind", protocol::target_kind_label(envelope.to));
  entries_.push_back(Message{Kind::Reply, encode(envelope), context.text().substr(1)});
}

void Outbox::terminal(const protocol::Envelope& envelope, std::string description) {
  entries_.push_back(Message{Kind::Terminal, encode(envelope), std::move(description)});
}

void Outbox::snapshot(std::string text) {
  entries_.push_back(Message{Kind::Snapshot, std::move(text), std::string()});
}

void Outbox::log(const platform::LogLine& line) { add_log(line.text(), 1); }

void Outbox::log_error(std::string line) { add_log(std::move(line), 2); }

void Outbox::add_log(std::string line, int fd) {
  if (entries_.empty()) {
    line += '\n';
    platform::write_all_ignoring_errors(fd, line);
    return;
  }
  entries_.push_back(Log{std::move(line), fd});
}

Result<void, BrokerError> send_outbox(Connection& socket, Outbox& outbox) {
  for (const Outbox::Entry& entry : outbox.take()) {
    if (const auto* log = std::get_if<Outbox::Log>(&entry)) {
      platform::write_all_ignoring_errors(log->fd, log->line + "\n");
    } else if (auto r = send(socket, std::get<Outbox::Message>(entry)); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace nolva::uplink::detail
