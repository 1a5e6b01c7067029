#pragma once

// Who receives an envelope. The hub attaches connections here and publishes through here; the
// router holds no sockets and does no I/O of its own, so a broker of several nodes replaces
// the in-memory one with one over a message bus without touching the connections.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/detail/connections.hpp"
#include "protocol/protocol.hpp"

namespace nolva::broker::detail {

/// A machine as its user's consoles are told it: online or not, since when (RFC 3339).
struct MachineView {
  bool online = false;
  std::string_view since;
};

/// What a router learns that the hub acts on: changes made by other nodes.
class RouterEvents {
 public:
  virtual ~RouterEvents() = default;
  /// A newer connection of this daemon's machine is routed elsewhere: close this one.
  virtual void replaced(Connection& daemon) = 0;
  /// Machines of the user went online or offline elsewhere.
  virtual void machines_changed(std::string_view user_id) = 0;
  /// No console elsewhere holds the user's daemons back any more.
  virtual void released(std::string_view user_id) = 0;
  /// Messages for this connection may have been lost on the way from another node: it is
  /// closed, so that it (or, for a daemon, its consoles) resynchronise rather than show a gap.
  virtual void messages_lost(Connection& connection) = 0;
};

class Router {
 public:
  virtual ~Router() = default;
  /// Where the router reports what it learns; the hub sets itself.
  virtual void listen(RouterEvents& events) { (void)events; }
  virtual void attach(Connection& connection) = 0;
  virtual void detach(Connection& connection) = 0;
  /// An interface connection receives what its user's daemon on `machine_id` sends to
  /// machineSubscribers from now on.
  virtual void subscribe(Connection& connection, std::string_view machine_id) = 0;
  /// Delivers `text` to the connections of `sender`'s user that `target` (the envelope's own
  /// `to`) names; returns how many received it (elsewhere: how many places it was sent to).
  virtual std::size_t publish(const Connection& sender, const protocol::RouteTarget& target,
                              const std::shared_ptr<const std::string>& text) = 0;
  /// The machine as consoles see it; nullopt for one never seen online since the start.
  virtual std::optional<MachineView> machine(std::string_view machine_id) const = 0;
  /// Whether any daemon of the connection's user is online.
  virtual bool any_daemon(const Connection& connection) const = 0;

  /// Flow control beyond this process: the user's consoles here began holding its daemons
  /// back (one is congested), or stopped (none is, and one drained).
  virtual void hold(std::string_view user_id) { (void)user_id; }
  virtual void release(std::string_view user_id) { (void)user_id; }
  /// Whether consoles of the user elsewhere hold its daemons back.
  virtual bool held_elsewhere(std::string_view user_id) const {
    (void)user_id;
    return false;
  }
};

/// The single-node router: an index over this process's connection records.
class MemoryRouter final : public Router {
 public:
  explicit MemoryRouter(Connections& connections) : connections_(connections) {}
  void attach(Connection& connection) override;
  void detach(Connection& connection) override;
  void subscribe(Connection& connection, std::string_view machine_id) override;
  std::size_t publish(const Connection& sender, const protocol::RouteTarget& target,
                      const std::shared_ptr<const std::string>& text) override;
  std::optional<MachineView> machine(std::string_view machine_id) const override;
  bool any_daemon(const Connection& connection) const override;

 private:
  Connections& connections_;
};

/// The single-node delivery both routers share: to this process's connections of `user` that
/// `target` names. A daemon's envelope never reaches another daemon's connection
/// (`from_daemon`).
std::size_t deliver_local(Connections& connections, const UserConnections& user,
                          const protocol::RouteTarget& target,
                          const std::shared_ptr<const std::string>& text, bool from_daemon);

/// Adds `machine_id` to an interface's subscriptions once.
void subscribe_local(Connection& connection, std::string_view machine_id);

}  // namespace nolva::broker::detail
