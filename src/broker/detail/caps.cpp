#include "broker/detail/caps.hpp"

namespace nolva::broker::detail {

void CapSlot::reset() {
  if (Caps* caps = std::exchange(caps_, nullptr)) caps->release(kind_, key_);
}

CapSlot Caps::handshake(const std::string& address) {
  auto it = handshakes_.find(address);
  if (it != handshakes_.end() && it->second >= limits_.handshakes_per_address) return {};
  ++handshakes_[address];
  return CapSlot(this, CapSlot::Kind::Handshake, address);
}

std::pair<CapSlot, Caps::Refused> Caps::connection(const std::string& user_id, bool replacing) {
  if (!replacing) {
    if (connections_ >= limits_.connections) return {CapSlot(), Refused::TooManyConnections};
    auto user = user_connections_.find(user_id);
    if (user != user_connections_.end() && user->second >= limits_.connections_per_user)
      return {CapSlot(), Refused::TooManyUserConnections};
  }
  ++connections_;
  ++user_connections_[user_id];
  return {CapSlot(this, CapSlot::Kind::Connection, user_id), Refused::None};
}

void Caps::release(CapSlot::Kind kind, const std::string& key) {
  auto& counts = kind == CapSlot::Kind::Handshake ? handshakes_ : user_connections_;
  if (kind == CapSlot::Kind::Connection) --connections_;
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace nolva::broker::detail
