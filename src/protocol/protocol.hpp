#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/escape.hpp"
#include "platform/result.hpp"
#include "platform/utf8_text.hpp"
#include "protocol/messages.hpp"
#include "protocol/records.hpp"

namespace nolva::protocol {

/// Written as `v` in every envelope the daemon sends; printed by --protocol-version.
inline constexpr std::uint16_t PROTOCOL_VERSION = 1;

/// Where the broker delivers an envelope; written as an object tagged by `kind`.
namespace route {
struct Daemon {
  std::string machine_id;
  bool operator==(const Daemon&) const = default;
};
struct AllUserUis {
  bool operator==(const AllUserUis&) const = default;
};
struct AllUserDaemons {
  bool operator==(const AllUserDaemons&) const = default;
};
struct Connection {
  std::string connection_id;
  bool operator==(const Connection&) const = default;
};
struct MachineSubscribers {
  std::string machine_id;
  bool operator==(const MachineSubscribers&) const = default;
};
}  // namespace route

using RouteTarget = std::variant<route::Daemon, route::AllUserUis, route::AllUserDaemons,
                                 route::Connection, route::MachineSubscribers>;

struct Envelope {
  std::uint16_t v = PROTOCOL_VERSION;
  std::string id;
  RouteTarget to = route::AllUserUis{};
  MessageContent content;
  bool operator==(const Envelope&) const = default;
};

/// An envelope the broker itself sends, to one interface connection.
struct BrokerEnvelope {
  std::uint16_t v = PROTOCOL_VERSION;
  std::string id;
  RouteTarget to = route::AllUserUis{};
  BrokerContent content;
  bool operator==(const BrokerEnvelope&) const = default;
};

/// An envelope from the daemon: version 1, addressed to all of the user's interfaces.
Envelope outbound_envelope(std::string id, MessageContent content);

/// Why an inbound text is not an envelope, as one line ("missing field `to`", ...).
struct DecodeError {
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

/// Compact JSON, keys in declaration order, appended to `out`. Texts that are not valid
/// UTF-8 are written with U+FFFD in place of each bad sequence.
void encode_envelope(const Envelope& envelope, std::string& out);
std::string encode_envelope(const Envelope& envelope);

/// Strict decoding: the whole text is one envelope or the decode fails with a description.
Result<Envelope, DecodeError> decode_envelope(std::string_view text);

/// The broker's own envelopes, by the same rules.
void encode_envelope(const BrokerEnvelope& envelope, std::string& out);
std::string encode_envelope(const BrokerEnvelope& envelope);
Result<BrokerEnvelope, DecodeError> decode_broker_envelope(std::string_view text);
/// A `broker.machines` envelope exactly as encode_envelope writes it, for a list the caller
/// keeps: nothing of it is copied (the broker sends one per change of a user's machines).
std::string encode_broker_machines(std::string_view id, const RouteTarget& to,
                                   std::span<const MachineListing> machines);

/// Who sends a body of this kind.
Direction direction(const MessageContent& content);
/// Whether a daemon acts on a body of this kind (the broker relays nothing else to daemons).
bool daemon_accepts(const MessageContent& content);
/// The same for a dotted tag; false for a tag the protocol does not know.
bool daemon_accepts(std::string_view type);

/// The dotted tag of a body, e.g. "terminal.output".
std::string_view content_type(const MessageContent& content);
std::string_view content_type(const BrokerContent& content);
/// The content-type label of any text: content.type, else the top-level type, else "unknown".
std::string content_type_from_json(std::string_view text);
/// "daemon", "allUserUis", "allUserDaemons", "connection" or "machineSubscribers".
std::string_view target_kind_label(const RouteTarget& target);

/// Records on their own, in the form they take inside a body (compact, appended to `out`).
void encode_record(const GitStatus& status, std::string& out);
void encode_record(const ChangedFile& file, std::string& out);
void encode_record(const AssistantThread& thread, std::string& out);
/// Strict decoding of one record, by the same rules as inside an envelope.
Result<GitStatus, DecodeError> decode_git_status(std::string_view text);
Result<AssistantThread, DecodeError> decode_assistant_thread(std::string_view text);

/// The JSON string writer every encoder uses (platform/escape.hpp), and the same rule for
/// invalid UTF-8 on its own.
using platform::append_json_string;
inline std::string to_valid_utf8(std::string_view text) { return platform::decode_utf8_lossy(text); }

/// The JSON spellings of the enumerations ("added", "waiting-for-approval", ...).
std::string_view to_string(FileStatus value);
std::string_view to_string(AssistantProvider value);
std::string_view to_string(AssistantThreadItemKind value);
std::string_view to_string(AssistantThreadStatus value);
std::string_view to_string(AssistantThreadMessagePhase value);
std::string_view to_string(AssistantThreadApprovalDecision value);

}  // namespace nolva::protocol
