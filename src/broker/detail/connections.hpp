#pragma once

// The broker's open WebSocket connections: one record per connection, one presence entry per
// machine, and the indexes the hot path walks instead of searching (by connection id, per user
// in attach order with a count of congested consoles, per machine its routed daemon). No I/O:
// a connection reaches the socket through its Endpoint.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nolva::broker::detail {

enum class EndpointKind { Daemon, Interface };

struct Connection;

/// What a connection's socket side gives the broker.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  /// Its record, from when it is registered until the hub is told it is gone.
  virtual void bind(Connection& record) { (void)record; }
  /// Queues one text message; never blocks (an endpoint that cannot keep up closes itself).
  virtual void deliver(const std::shared_ptr<const std::string>& text) = 0;
  /// Sends a close frame (WebSocket close code) after what is being written.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  /// Stops or restarts reading (a daemon, while a console of its user is congested).
  virtual void pause_reading() = 0;
  virtual void resume_reading() = 0;
};

/// What an upgrade was granted on: whose connection it is and what it authenticated with.
struct Grant {
  EndpointKind kind = EndpointKind::Interface;
  std::string user_id;
  std::string machine_id;         // daemons
  std::string credential_sha256;  // daemons
  std::string token_id;           // interfaces
  std::string login_sha256;       // interfaces opened with a login session cookie
  bool operator==(const Grant&) const = default;
};

struct UserConnections;

struct Connection {
  std::string id;
  Grant grant;
  std::string remote;
  Endpoint* endpoint = nullptr;
  UserConnections* user = nullptr;
  bool routed = false;     // receives envelopes: attached and not replaced
  bool congested = false;  // interfaces: more than the high mark queued
  bool paused = false;     // daemons: not read while a console of the user is congested
  std::vector<std::string> subscriptions;  // interfaces: machines whose broadcasts they get

  bool daemon() const { return grant.kind == EndpointKind::Daemon; }
  const std::string& user_id() const { return grant.user_id; }
  const std::string& machine_id() const { return grant.machine_id; }
};

/// One user's routed connections, in attach order.
struct UserConnections {
  std::vector<Connection*> daemons;
  std::vector<Connection*> interfaces;
  std::size_t congested_interfaces = 0;
  std::size_t records = 0;  // connections of this user, routed or not
};

struct MachinePresence {
  Connection* connection = nullptr;  // the daemon connection routed for it, when online
  std::string since;                 // RFC 3339: online since, or offline since
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  /// A new record, not routed yet. The id must be new.
  Connection& add(std::string id, Grant grant, std::string remote, Endpoint* endpoint);
  /// Routes the record: it joins its user's lists, and a daemon becomes its machine's
  /// connection (the caller has unrouted the previous one).
  void route(Connection& connection);
  /// It receives nothing more; the record stays until removed.
  void unroute(Connection& connection);
  /// Unroutes and forgets the record; `connection` dangles afterwards.
  void remove(Connection& connection);

  /// Counts the change of an interface's congestion in its user's entry.
  void set_congested(Connection& connection, bool congested);

  Connection* find(std::string_view id) const;
  const UserConnections* user(std::string_view user_id) const;
  const MachinePresence* presence(std::string_view machine_id) const;
  MachinePresence& presence_entry(std::string_view machine_id);
  /// Machines online now, sorted.
  std::vector<std::string> online_machines() const;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  /// Every record; safe to close endpoints while walking the copy.
  std::vector<Connection*> all() const;

 private:
  StringMap<std::unique_ptr<Connection>> records_;
  StringMap<UserConnections> users_;
  StringMap<MachinePresence> machines_;
};

}  // namespace nolva::broker::detail
