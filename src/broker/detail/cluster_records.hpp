#pragma once

// What the nodes of a cluster write for each other: the subjects and presence keys they use,
// the line that heads an envelope on the bus, and the presence values. Pure (no I/O).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/detail/connections.hpp"
#include "protocol/protocol.hpp"

namespace nolva::broker::detail {

/// A node id: 1 to 32 letters, digits or '-', so it is a subject token and a key token as it
/// is, and the last '_' of a connection id ends the node's part.
bool valid_node_id(std::string_view node_id);

/// "conn_<node>_<16 hex>": a connection id that says which node holds it.
std::string cluster_connection_id(std::string_view node_id);
/// The node a connection id names; empty for a single node's id ("conn_<16 hex>").
std::string_view node_of_connection(std::string_view connection_id);

std::string ui_subject(std::string_view user_id);
std::string daemon_subject(std::string_view user_id, std::string_view machine_id);
std::string node_subject(std::string_view node_id);

inline constexpr std::string_view kPresenceBucket = "nolva_presence";
/// One key per node, written by it every few seconds while it lives.
inline constexpr std::string_view kNodesBucket = "nolva_nodes";
std::string machine_key(std::string_view machine_id);
std::string console_key(std::string_view user_id, std::string_view node_id);

/// A node numbers the messages it publishes on each subject 1, 2, 3...; `instance` is drawn
/// afresh each time the node starts, so a restarted node's numbers are not taken for old ones.
/// A receiver that sees a number skipped knows messages were lost between the nodes.
std::string new_bus_instance();

/// What heads an envelope on the bus: where it comes from and whom it is for, never a
/// credential.
struct BusHeader {
  /// Between nodes: the origin's consoles of the user hold its daemons back, or stopped doing
  /// so (flow control); or messages those consoles sent to the user's daemons were lost on the
  /// way, so they are to resynchronise; or the origin took in `bytes` more of what the user's
  /// daemons sent it (`ack`, the window below). A control message carries no sender, target or
  /// text.
  enum class Control { None, Hold, Release, Lost, Ack };
  std::string origin;  // the node that published it
  std::string user;    // the user whose connections it is for
  Control control = Control::None;
  bool from_daemon = false;
  std::string sender;  // a daemon's machine id, or an interface's connection id
  protocol::RouteTarget to;
  std::string instance;   // the origin's run; empty: the message is not numbered
  std::uint64_t seq = 0;  // its place among the instance's messages on the subject
  std::uint64_t bytes = 0;  // of an ack
  bool operator==(const BusHeader&) const = default;
};

/// One line of JSON, a newline, the envelope text as a connection receives it (nothing after
/// the newline for a control message).
std::string encode_bus_message(const BusHeader& header, std::string_view text);
struct BusMessage {
  BusHeader header;
  std::string_view text;  // into the decoded data
};
/// nullopt for anything but a well-formed message.
std::optional<BusMessage> decode_bus_message(std::string_view data);

/// NATS servers take 1 MiB a message unless told otherwise, and a daemon's envelope may reach
/// 64 MiB: a bus message larger than a chunk goes as consecutive chunks on the same subject,
/// each `{"chunk":[<id>,<index>,<count>],"origin":<node>,"instance":<run>,"seq":<n>}`, a newline
/// and its part of the bytes. Each chunk is a numbered message of its own, so a lost part is a
/// gap like any other.
inline constexpr std::size_t kBusChunk = std::size_t{768} << 10;
inline constexpr std::size_t kMaxChunks = 128;
/// Where a node's next bus message goes in its numbering.
struct BusPlace {
  std::string_view origin;
  std::string_view instance;
  std::uint64_t seq = 0;  // the first chunk's; the next ones count on from it
};
/// The bus messages that carry `data`: itself when it fits in `chunk` bytes, else chunks of at
/// most `chunk` bytes of it (each with its head line before).
std::vector<std::string> chunk_bus_message(const BusPlace& place, std::uint64_t id, std::string_view data,
                                           std::size_t chunk = kBusChunk);
/// What a chunk may carry on a bus whose messages take `max_payload` bytes.
std::size_t bus_chunk_size(std::size_t max_payload);
struct BusChunk {
  std::string origin;
  std::string instance;
  std::uint64_t seq = 0;
  std::uint64_t id = 0;
  std::size_t index = 0;
  std::size_t count = 0;
  std::string_view bytes;  // into the decoded data
};
/// nullopt for anything but a chunk; a message that starts as a chunk and is not one is refused
/// too (`malformed`).
std::optional<BusChunk> decode_bus_chunk(std::string_view data, bool& malformed);

/// The last number a node received from each sender's run on each subject it listens to.
/// Messages of one publisher on one subject arrive in order or not at all, so a number past
/// the next one means the ones between were lost.
class BusSequences {
 public:
  enum class Order {
    Next,    // the one expected, or the first heard of on the subject
    Gap,     // `missing` messages before it never came
    Repeat,  // at or before the last one: already had, or overtaken
  };
  struct Seen {
    Order order = Order::Next;
    std::uint64_t missing = 0;
  };
  /// No allocation once the sender and subject are known.
  Seen receive(std::string_view origin, std::string_view instance, std::string_view subject, std::uint64_t seq);
  /// Not listening to the subject any more, or listening afresh: nothing is expected on it.
  void forget_subject(std::string_view subject);
  /// The node is dead: its numbering goes with it.
  void forget_origin(std::string_view origin) {
    if (auto it = senders_.find(origin); it != senders_.end()) senders_.erase(it);
  }
  std::size_t senders() const { return senders_.size(); }

 private:
  struct Sender {
    std::string instance;
    StringMap<std::uint64_t> last;  // by subject
  };
  StringMap<Sender> senders_;  // by origin: one run of a node at a time
};

/// `m.<machine>`: the node routing the machine's daemon, its connection, online since when.
struct MachinePresenceValue {
  std::string user;
  std::string machine;
  std::string node;
  std::string connection_id;
  std::string since;
  bool operator==(const MachinePresenceValue&) const = default;
};
/// `i.<user>.<node>`: the node holds consoles of the user.
struct ConsolePresenceValue {
  std::string user;
  std::string node;
  bool operator==(const ConsolePresenceValue&) const = default;
};
std::string encode_presence_value(const MachinePresenceValue& value);
std::string encode_presence_value(const ConsolePresenceValue& value);
/// A presence entry is one or the other; nullopt when it is neither.
std::optional<MachinePresenceValue> decode_machine_presence(std::string_view text);
std::optional<ConsolePresenceValue> decode_console_presence(std::string_view text);

}  // namespace nolva::broker::detail
