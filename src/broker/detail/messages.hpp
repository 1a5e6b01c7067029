#pragma once

// What the broker makes of an envelope from an interface, and the broker's own messages.
// Pure functions (no I/O), so the interface envelope path can be fuzzed on its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.hpp"

namespace nolva::broker::detail {

/// The codes of the broker's refusals: request.failed for a request, broker.error otherwise.
enum class Refusal {
  InvalidEnvelope,  // "invalid_envelope"
  InvalidTarget,    // "invalid_target"
  NotForDaemon,     // "not_for_daemon"
  MachineNotFound,  // "machine_not_found"
  MachineOffline,   // "machine_offline"
};
std::string_view refusal_code(Refusal refusal);
/// The text a person reads; `detail` is the decode error, the content type or the machine id.
std::string refusal_message(Refusal refusal, std::string_view detail);

enum class MachineState { NotFound, Offline, Online };

struct InterfaceVerdict {
  enum class Action { ToMachine, ToAllDaemons, Refuse };
  Action action = Action::Refuse;
  std::string machine_id;  // ToMachine
  /// ToMachine, ToAllDaemons: what the daemons receive, encoded again from what was decoded,
  /// so members the protocol does not know never reach a daemon.
  std::string relay;
  Refusal refusal = Refusal::InvalidEnvelope;
  /// Refuse: the broker's answer to the sender (request.failed or broker.error), in full.
  std::string reply;
};

/// Judges one text an interface sent. `machine_state` says what the sender's user has under a
/// machine id; `any_daemon_online` whether one of the user's daemons is connected.
/// `reply_id` and `connection_id` go into the broker's answer when there is one.
InterfaceVerdict judge_interface_text(std::string_view text,
                                      const std::function<MachineState(std::string_view)>& machine_state,
                                      bool any_daemon_online, std::string_view reply_id,
                                      std::string_view connection_id);

/// The machine id other than `own` that a body names, if any: a `machineId` field, or the
/// machine part of a terminal id ("term_<machine>_<n>"). Workspace ids are hashes and
/// request ids are the interface's own, so neither is read.
std::optional<std::string> foreign_machine(const protocol::MessageContent& content,
                                           std::string_view own);

/// What an interface receives for `text`, an envelope from the daemon of `machine_id` that
/// decoded strictly as `envelope`: the text with `"from":{"kind":"daemon","machineId":..}`
/// added as its last member. Spliced into the text as sent; encoded again from `envelope`
/// only when the text already has a top-level `from`, so there is exactly one.
std::string stamp_sender(std::string text, const protocol::Envelope& envelope,
                         std::string_view machine_id);

/// machine_id, name, online, since (RFC 3339): the protocol's record, so a list is written
/// without a copy.
using MachineEntry = protocol::MachineListing;

/// The broker's own envelopes to one interface connection.
std::string broker_hello(std::string_view id, std::string_view connection_id,
                         std::string_view user_id);
std::string broker_machines(std::string_view id, std::string_view connection_id,
                            const std::vector<MachineEntry>& machines);
/// `envelope_id` empty: null (the refused text had no readable id).
std::string broker_error(std::string_view id, std::string_view connection_id, Refusal refusal,
                         std::string_view detail, std::string_view envelope_id);
std::string request_failed(std::string_view id, std::string_view connection_id,
                           std::string_view request_id, Refusal refusal, std::string_view detail);

}  // namespace nolva::broker::detail
