#pragma once

// The broker's caps on what it holds at once: WebSocket connections in all and per user, and
// handshakes in flight per client address. A place is held by a CapSlot and given back when
// the slot goes, whatever ends the connection.

#include <cstddef>
#include <string>
#include <utility>

#include "broker/detail/connections.hpp"

namespace nolva::broker::detail {

class Caps;

class CapSlot {
 public:
  enum class Kind { Handshake, Connection };
  CapSlot() = default;
  CapSlot(Caps* caps, Kind kind, std::string key) : caps_(caps), kind_(kind), key_(std::move(key)) {}
  CapSlot(CapSlot&& other) noexcept
      : caps_(std::exchange(other.caps_, nullptr)), kind_(other.kind_), key_(std::move(other.key_)) {}
  CapSlot& operator=(CapSlot&& other) noexcept {
    if (this != &other) {
      reset();
      caps_ = std::exchange(other.caps_, nullptr);
      kind_ = other.kind_;
      key_ = std::move(other.key_);
    }
    return *this;
  }
  CapSlot(const CapSlot&) = delete;
  CapSlot& operator=(const CapSlot&) = delete;
  ~CapSlot() { reset(); }
  void reset();
  bool held() const { return caps_ != nullptr; }

 private:
  Caps* caps_ = nullptr;
  Kind kind_ = Kind::Handshake;
  std::string key_;
};

class Caps {
 public:
  struct Limits {
    std::size_t connections = 0;
    std::size_t connections_per_user = 0;
    std::size_t handshakes_per_address = 0;
  };
  Caps() = default;
  explicit Caps(Limits limits) : limits_(limits) {}
  void set_limits(Limits limits) { limits_ = limits; }
  const Limits& limits() const { return limits_; }

  /// A place for a handshake from `address`; an empty slot when the address has its fill.
  CapSlot handshake(const std::string& address);
  enum class Refused { None, TooManyConnections, TooManyUserConnections };
  /// A place for a granted connection of `user_id`. `replacing`: a daemon reconnecting, whose
  /// old connection goes, takes a place even at the cap.
  std::pair<CapSlot, Refused> connection(const std::string& user_id, bool replacing);

  std::size_t connections() const { return connections_; }

 private:
  friend class CapSlot;
  void release(CapSlot::Kind kind, const std::string& key);

  Limits limits_;
  std::size_t connections_ = 0;
  StringMap<std::size_t> user_connections_;
  StringMap<std::size_t> handshakes_;
};

}  // namespace nolva::broker::detail
