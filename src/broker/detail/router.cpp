#include "broker/detail/router.hpp"

#include <variant>

namespace nolva::broker::detail {

void MemoryRouter::attach(const Attachment& attachment) {
  detach(attachment.connection_id);
  std::uint64_t order = next_order_++;
  entries_[attachment.connection_id] = Entry{attachment, order, {}};
  users_[attachment.user_id].by_order[order] = attachment.connection_id;
}

void MemoryRouter::detach(std::string_view connection_id) {
  auto it = entries_.find(connection_id);
  if (it == entries_.end()) return;
  auto user = users_.find(it->second.attachment.user_id);
  if (user != users_.end()) {
    user->second.by_order.erase(it->second.order);
    if (user->second.by_order.empty()) users_.erase(user);
  }
  entries_.erase(it);
}

void MemoryRouter::subscribe(std::string_view connection_id, std::string_view machine_id) {
  auto it = entries_.find(connection_id);
  if (it != entries_.end() && it->second.attachment.kind == EndpointKind::Interface)
    it->second.subscriptions.emplace(machine_id);
}

std::size_t MemoryRouter::publish(std::string_view user_id, const protocol::RouteTarget& target,
                                  const std::shared_ptr<const std::string>& text) {
  auto user = users_.find(user_id);
  if (user == users_.end()) return 0;
  // Copied first: a delivery may close a session, which detaches it from this very map.
  std::vector<Endpoint*> receivers;
  for (const auto& [order, id] : user->second.by_order) {
    const Entry& entry = entries_.find(id)->second;
    const Attachment& a = entry.attachment;
    bool wanted = std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, protocol::route::AllUserUis>) {
            return a.kind == EndpointKind::Interface;
          } else if constexpr (std::is_same_v<T, protocol::route::AllUserDaemons>) {
            return a.kind == EndpointKind::Daemon;
          } else if constexpr (std::is_same_v<T, protocol::route::Daemon>) {
            return a.kind == EndpointKind::Daemon && a.machine_id == t.machine_id;
          } else if constexpr (std::is_same_v<T, protocol::route::Connection>) {
            return a.connection_id == t.connection_id;
          } else {
            return a.kind == EndpointKind::Interface && entry.subscriptions.count(t.machine_id) > 0;
          }
        },
        target);
    if (wanted) receivers.push_back(a.endpoint);
  }
  for (Endpoint* endpoint : receivers) endpoint->deliver(text);
  return receivers.size();
}

std::vector<std::string> MemoryRouter::connections(std::string_view user_id,
                                                   EndpointKind kind) const {
  std::vector<std::string> ids;
  auto user = users_.find(user_id);
  if (user == users_.end()) return ids;
  for (const auto& [order, id] : user->second.by_order)
    if (entries_.find(id)->second.attachment.kind == kind) ids.push_back(id);
  return ids;
}

}  // namespace nolva::broker::detail
