#pragma once

// A node's side of the login sessions a cluster shares through its bucket: sessions made here
// go in, sessions ended here come out. A write the bus refused (the node cut off from it) is
// made again at the next tick until it is taken, so a login made during an outage reaches the
// other nodes once the bus is back, and a logout made during one is not undone by the bucket.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "broker/detail/login_sessions.hpp"
#include "bus/bus.hpp"

namespace nolva::broker::detail {

class LoginBucket {
 public:
  using Sessions = std::map<std::string, LoginSession, std::less<>>;

  explicit LoginBucket(bus::Bucket& bucket) : bucket_(bucket) {}
  ~LoginBucket() { *alive_ = false; }
  LoginBucket(const LoginBucket&) = delete;
  LoginBucket& operator=(const LoginBucket&) = delete;

  /// The bucket holds the session: read from it, or written by another node.
  void held(std::string_view digest) { published_.emplace(digest); }
  /// The bucket lost the session (erased by another node, or expired).
  void gone(std::string_view digest);
  /// Whether a session the bucket holds is one this node ended and has yet to erase: it must
  /// not be taken back in.
  bool ending(std::string_view digest) const { return unerased_.contains(digest); }

  /// Writes the sessions here that the bucket lacks, and erases those this node held there
  /// and ended since. Sessions in the bucket that this node never had are left alone.
  void sync(const Sessions& sessions);
  /// About once a second: writes refused since are made again.
  void tick(const Sessions& sessions) {
    if (refused_) sync(sessions);
  }

 private:
  bus::Bucket& bucket_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::set<std::string, std::less<>> published_;  // the bucket holds them, as far as this node knows
  std::map<std::string, bool, std::less<>> unerased_;  // ended here, erase not confirmed: whether it is under way
  bool refused_ = false;  // a write failed since the last sync
  bool failing_ = false;  // said so in the log; quiet until a write is taken again

  void done(std::optional<bus::BusError> error);
};

}  // namespace nolva::broker::detail
