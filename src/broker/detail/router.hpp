#pragma once

// Who receives an envelope. The broker's sessions attach here and publish through here; the
// router holds no sockets and does no I/O, so a multi-node broker can replace the in-memory
// one with a message bus (one channel per user) without touching the sessions.

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.hpp"

namespace nolva::broker::detail {

enum class EndpointKind { Daemon, Interface };

/// What a session gives the router: where to put a message for it.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  /// Queues one text message; never blocks (a session that cannot keep up closes itself).
  virtual void deliver(const std::shared_ptr<const std::string>& text) = 0;
};

struct Attachment {
  std::string connection_id;
  std::string user_id;
  EndpointKind kind = EndpointKind::Interface;
  std::string machine_id;  // daemons only
  Endpoint* endpoint = nullptr;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual void attach(const Attachment& attachment) = 0;
  virtual void detach(std::string_view connection_id) = 0;
  /// An interface connection receives what its user's daemon on `machine_id` sends to
  /// machineSubscribers from now on.
  virtual void subscribe(std::string_view connection_id, std::string_view machine_id) = 0;
  /// Delivers `text` to the user's connections that `target` (the envelope's own `to`)
  /// names; returns how many received it.
  virtual std::size_t publish(std::string_view user_id, const protocol::RouteTarget& target,
                              const std::shared_ptr<const std::string>& text) = 0;
  /// Connection ids of one user's connections of one kind, in attach order.
  virtual std::vector<std::string> connections(std::string_view user_id,
                                               EndpointKind kind) const = 0;
};

/// The single-node router: everything in this process's memory.
class MemoryRouter final : public Router {
 public:
  void attach(const Attachment& attachment) override;
  void detach(std::string_view connection_id) override;
  void subscribe(std::string_view connection_id, std::string_view machine_id) override;
  std::size_t publish(std::string_view user_id, const protocol::RouteTarget& target,
                      const std::shared_ptr<const std::string>& text) override;
  std::vector<std::string> connections(std::string_view user_id,
                                       EndpointKind kind) const override;

 private:
  struct Entry {
    Attachment attachment;
    std::uint64_t order = 0;
    std::set<std::string, std::less<>> subscriptions;
  };
  struct User {
    std::map<std::uint64_t, std::string> by_order;  // attach order -> connection id
  };
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, User, std::less<>> users_;
  std::uint64_t next_order_ = 0;
};

}  // namespace nolva::broker::detail
