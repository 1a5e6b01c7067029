#include "broker/detail/router.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace nolva::broker::detail {
namespace {

// Walked by index: a delivery never detaches a connection while it runs (an endpoint that
// gives up closes later, from its own handlers), and the bound check keeps that harmless.
template <class Wanted>
std::size_t deliver_each(const std::vector<Connection*>& list, const Wanted& wanted,
                         const std::shared_ptr<const std::string>& text) {
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Connection* c = list[i];
    if (!wanted(*c)) continue;
    c->endpoint->deliver(text);
    ++delivered;
  }
  return delivered;
}

}  // namespace

std::size_t deliver_local(Connections& connections, const UserConnections& user,
                          const protocol::RouteTarget& target,
                          const std::shared_ptr<const std::string>& text, bool from_daemon) {
  auto any = [](const Connection&) { return true; };
  return std::visit(
      [&](const auto& t) -> std::size_t {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, protocol::route::AllUserUis>) {
          return deliver_each(user.interfaces, any, text);
        } else if constexpr (std::is_same_v<T, protocol::route::AllUserDaemons>) {
          return deliver_each(user.daemons, any, text);
        } else if constexpr (std::is_same_v<T, protocol::route::Daemon>) {
          const MachinePresence* machine = connections.presence(t.machine_id);
          Connection* daemon = machine ? machine->connection : nullptr;
          if (!daemon || daemon->user != &user) return 0;
          daemon->endpoint->deliver(text);
          return 1;
        } else if constexpr (std::is_same_v<T, protocol::route::Connection>) {
          Connection* to = connections.find(t.connection_id);
          if (!to || !to->routed || to->user != &user || (from_daemon && to->daemon())) return 0;
          to->endpoint->deliver(text);
          return 1;
        } else {
          auto subscribed = [&](const Connection& c) {
            const auto& s = c.subscriptions;
            return std::find(s.begin(), s.end(), t.machine_id) != s.end();
          };
          return deliver_each(user.interfaces, subscribed, text);
        }
      },
      target);
}

void subscribe_local(Connection& connection, std::string_view machine_id) {
  if (connection.daemon()) return;
  auto& subscriptions = connection.subscriptions;
  if (std::find(subscriptions.begin(), subscriptions.end(), machine_id) == subscriptions.end())
    subscriptions.emplace_back(machine_id);
}

void MemoryRouter::attach(Connection& connection) { connections_.route(connection); }

void MemoryRouter::detach(Connection& connection) { connections_.unroute(connection); }

void MemoryRouter::subscribe(Connection& connection, std::string_view machine_id) {
  subscribe_local(connection, machine_id);
}

std::size_t MemoryRouter::publish(const Connection& sender, const protocol::RouteTarget& target,
                                  const std::shared_ptr<const std::string>& text) {
  return deliver_local(connections_, *sender.user, target, text, sender.daemon());
}

std::optional<MachineView> MemoryRouter::machine(std::string_view machine_id) const {
  const MachinePresence* presence = connections_.presence(machine_id);
  if (!presence) return std::nullopt;
  return MachineView{presence->connection != nullptr, presence->since};
}

bool MemoryRouter::any_daemon(const Connection& connection) const { return !connection.user->daemons.empty(); }

}  // namespace nolva::broker::detail
