#pragma once

#include <string>
#include <variant>
#include <vector>

#include "uplink/uplink.hpp"
#include "uplink/detail/connection.hpp"
#include "platform/log_line.hpp"
#include "platform/result.hpp"
#include "protocol/protocol.hpp"

namespace nolva::uplink::detail {

/// What one step of the loop decided to say, in order: messages for the broker and the log
/// lines after them. Handlers fill it; only the loop sends it (send_outbox). A log line is
/// written at once while no message waits, and otherwise queued behind the messages, so it
/// appears only once they have gone, and never when one of them fails.
class Outbox {
 public:
  /// How a failed send of a message is reported; each kind keeps the line it has always had.
  enum class Kind {
    Reply,     // replies and worker results: "[broker] publish failed message=... error=..."
    Terminal,  // terminal events: "[terminal] publish failed type=... error=..."
    Snapshot,  // workspace snapshots and the terminal inventory: no line, the error alone
  };
  struct Message {
    Kind kind = Kind::Reply;
    std::string text;     // the encoded envelope
    std::string context;  // Reply, Terminal: the failure line's pairs before "error="
    bool operator==(const Message&) const = default;
  };
  struct Log {
    std::string line;  // without its newline
    int fd = 1;
    bool operator==(const Log&) const = default;
  };
  using Entry = std::variant<Message, Log>;

  void reply(const protocol::Envelope& envelope);
  /// `description`: the event as its failure line names it.
  void terminal(const protocol::Envelope& envelope, std::string description);
  /// `text`: the envelope already encoded (its size is logged before it goes).
  void snapshot(std::string text);
  /// On standard output.
  void log(const platform::LogLine& line);
  /// A bare line on standard error.
  void log_error(std::string line);

  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  /// Everything queued, in order (a message first); the outbox is empty afterwards.
  std::vector<Entry> take() { return std::exchange(entries_, {}); }

 private:
  void add_log(std::string line, int fd);

  std::vector<Entry> entries_;  // empty, or a message first
};

/// The one way out to the broker. Sends the messages and emits the log lines of `outbox` in
/// order and empties it; the first failed send is logged as its kind is and returned, and
/// what followed it is dropped.
Result<void, BrokerError> send_outbox(Connection& socket, Outbox& outbox);

}  // namespace nolva::uplink::detail
