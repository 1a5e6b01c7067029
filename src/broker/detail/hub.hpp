#pragma once

// What the broker does with its WebSocket connections, without their sockets: a connection
// opened, sent a text or a binary message, went away, fell behind or drained. It keeps the
// registry, the router, presence and the counters in step, and applies the two rules that
// hold connections together:
// - newest connection wins: a machine has one routed daemon; a newer one replaces it;
// - flow control: a daemon is paused while a console of its user is congested (more than the
//   high mark queued), and resumed once none is and one has drained under the low mark.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/detail/accounts.hpp"
#include "broker/detail/connections.hpp"
#include "broker/detail/messages.hpp"
#include "broker/detail/metrics.hpp"
#include "broker/detail/router.hpp"

namespace nolva::broker::detail {

// WebSocket close codes the hub closes with.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseServiceRestart = 1012;

struct HubHooks {
  /// Now, in RFC 3339 (the presence times).
  std::function<std::string()> now;
  /// The set of online machines changed.
  std::function<void()> presence_changed;
};

class Hub final : private RouterEvents {
 public:
  Hub(Connections& connections, Router& router, Metrics& metrics, const Accounts& accounts,
      std::string started_at, HubHooks hooks);

  /// A connection finished its handshake; the record is what its endpoint passes back.
  Connection& opened(std::string id, Grant grant, std::string remote, Endpoint& endpoint);
  void text(Connection& from, std::string text);
  void binary(Connection& from, std::size_t bytes);
  /// The connection ended (`why`: "closed" or the error); the record is gone afterwards.
  void gone(Connection& connection, std::string_view why);
  /// Its queue overflowed or stalled above the high mark: it is being closed.
  void slow(Connection& connection);
  /// An interface's queue crossed the high mark, either way.
  void congestion(Connection& connection, bool congested);
  /// An interface's queue fell under the low mark after being above the high one.
  void drained(Connection& connection);

  /// Closes the connections whose machine or token `accounts` no longer grant, and tells
  /// every console its machines again.
  void revoke();
  /// Closes the consoles a login session opened (it ended).
  void end_login(std::string_view login_sha256);
  void close_all(std::uint16_t code, std::string_view reason);
  /// While stopping, departures are not announced.
  void stop() { stopping_ = true; }

  /// The user's machines as its consoles see them.
  std::vector<MachineEntry> machines_of(std::string_view user_id) const;
  bool online(std::string_view machine_id) const;
  /// Whether this process routes the machine's daemon.
  bool online_here(std::string_view machine_id) const;

 private:
  void replaced(Connection& daemon) override;
  void machines_changed(std::string_view user_id) override;
  void released(std::string_view user_id) override;
  void messages_lost(Connection& connection) override;
  void send_machines(std::string_view user_id);
  void daemon_text(Connection& from, std::string text);
  void interface_text(Connection& from, std::string_view text);
  /// Reads the user's paused daemons again once no console here or elsewhere is congested.
  void resume_paused(std::string_view user_id, const UserConnections* user);
  std::string next_reply_id() { return "brk_" + std::to_string(++reply_counter_); }

  Connections& connections_;
  Router& router_;
  Metrics& metrics_;
  const Accounts& accounts_;
  std::string started_at_;
  HubHooks hooks_;
  std::uint64_t reply_counter_ = 0;
  bool stopping_ = false;
};

}  // namespace nolva::broker::detail
