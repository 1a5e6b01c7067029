#pragma once

// Console login sessions: what a session cookie stands for. Only the SHA-256 of a cookie is
// kept, with the user, the console token it was made from, and its creation and expiry
// (Unix seconds, so a restart keeps them). Bounded per token and in total: a new session
// evicts the oldest beyond either cap. No I/O; the server writes encode() to the state folder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "broker/detail/accounts.hpp"
#include "platform/result.hpp"

namespace nolva::broker::detail {

struct LoginLimits {
  std::size_t per_token = 16;
  std::size_t total = 10000;
  std::chrono::seconds lifetime = std::chrono::hours(24 * 30);
};

struct LoginSession {
  std::string cookie_sha256;
  std::string user_id;
  std::string token_id;
  long long created = 0;  // Unix seconds
  long long expires = 0;
  std::uint64_t order = 0;  // creation order, for eviction within the same second
};

class LoginSessions {
 public:
  explicit LoginSessions(LoginLimits limits = {}) : limits_(limits) {}

  const LoginLimits& limits() const { return limits_; }
  /// Records a session for `cookie` (a fresh secret the caller made) and returns how many
  /// sessions it evicted or swept to stay within the caps.
  std::size_t add(std::string_view cookie, std::string user_id, std::string token_id, long long now);
  /// The live session `cookie` stands for, if any.
  const LoginSession* find(std::string_view cookie, long long now) const;
  /// Ends the session of `cookie`; false when there was none.
  bool end(std::string_view cookie);
  /// A session another node of a cluster made (the caps apply as for add); false when it had
  /// expired.
  bool insert(LoginSession session, long long now);
  /// Ends the session whose cookie has this digest; false when there was none.
  bool end_digest(std::string_view cookie_sha256);
  bool contains_digest(std::string_view cookie_sha256) const { return by_digest_.contains(cookie_sha256); }
  /// Every session, by digest.
  const std::map<std::string, LoginSession, std::less<>>& all() const { return by_digest_; }
  /// Drops expired sessions; how many.
  std::size_t sweep(long long now);
  /// Drops sessions whose token is gone or belongs to another user now; how many.
  std::size_t keep_valid(const Accounts& accounts);
  std::size_t size() const { return by_digest_.size(); }
  std::size_t count_for_token(std::string_view token_id) const;

  /// The file text ({"v":1,"sessions":[...]}), oldest first.
  std::string encode() const;
  /// Reads encode()'s text; expired sessions are left out and the caps applied. A text that
  /// does not parse is an error (the caller starts empty and says why).
  static Result<LoginSessions, std::string> decode(std::string_view text, LoginLimits limits, long long now);

 private:
  void evict_oldest(std::string_view token_id);  // empty: oldest of all

  LoginLimits limits_;
  std::map<std::string, LoginSession, std::less<>> by_digest_;
  std::uint64_t next_order_ = 0;
};

/// One session as compact JSON, and back (nullopt for anything else): what a cluster keeps per
/// session in its login bucket.
std::string encode_login_session(const LoginSession& session);
std::optional<LoginSession> decode_login_session(std::string_view text);

}  // namespace nolva::broker::detail
