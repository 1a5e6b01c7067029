#pragma once

// Who receives an envelope. The hub attaches connections here and publishes through here; the
// router holds no sockets and does no I/O, so a multi-node broker can replace the in-memory
// one with a message bus (one channel per user) without touching the connections.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "broker/detail/connections.hpp"
#include "protocol/protocol.hpp"

namespace nolva::broker::detail {

class Router {
 public:
  virtual ~Router() = default;
  virtual void attach(Connection& connection) = 0;
  virtual void detach(Connection& connection) = 0;
  /// An interface connection receives what its user's daemon on `machine_id` sends to
  /// machineSubscribers from now on.
  virtual void subscribe(Connection& connection, std::string_view machine_id) = 0;
  /// Delivers `text` to the connections of `sender`'s user that `target` (the envelope's own
  /// `to`) names; returns how many received it.
  virtual std::size_t publish(const Connection& sender, const protocol::RouteTarget& target,
                              const std::shared_ptr<const std::string>& text) = 0;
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

 private:
  Connections& connections_;
};

}  // namespace nolva::broker::detail
