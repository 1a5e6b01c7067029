#pragma once

// Who may use the broker from a browser or a script: the Host and Origin rules, the session
// cookie, /login (with its confirmation for logins started by another site), /logout, and the
// /ui authorization. No I/O: the server passes the time and the accounts, writes the answers,
// logs the events and persists sessions() when an outcome says they changed.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "broker/detail/accounts.hpp"
#include "broker/detail/connections.hpp"
#include "broker/detail/http.hpp"
#include "broker/detail/login_sessions.hpp"
#include "platform/result.hpp"

namespace nolva::broker::detail {

using SystemTime = std::chrono::system_clock::time_point;

struct AccessSettings {
  bool tls = false;                      // served over TLS directly
  std::string listen_authority;          // "127.0.0.1:8787", "[::1]:8787"
  bool loopback = false;
  std::uint16_t port = 0;
  std::optional<std::string> public_url;
};

struct AccessLimits {
  LoginLimits sessions;
  /// Login attempts per client address: a burst of `login_burst`, then one per `login_refill`.
  std::size_t login_burst = 30;
  std::chrono::milliseconds login_refill = std::chrono::seconds(2);
  std::size_t tracked_addresses = 4096;
  /// Pending "Log in as ...?" confirmations, and how long one stays valid.
  std::size_t pending_confirmations = 1024;
  std::chrono::seconds confirmation_lifetime = std::chrono::minutes(10);
};

struct AccessRefusal {
  http::status status;
  std::string reason;  // metrics and logs
  std::string why;     // the answer's text
  std::optional<std::chrono::seconds> retry_after;
};

struct UiGrant {
  std::string user_id;
  std::string token_id;
  std::string session_sha256;  // empty for a bearer token
};

/// What a /login or /logout came to: the answer to write, and what to log and count.
struct Outcome {
  Answer answer;
  std::optional<AccessRefusal> refused;
  std::string event;  // "login", "login_offered", "logout" when not refused
  std::string user_id, token_id;
  bool sessions_changed = false;
  std::string ended_session_sha256;  // a logout: the connections it opened close too
  std::size_t sessions_dropped = 0;  // evicted or swept to make room
};

/// "ip" of "ip:port" or "[v6]:port".
std::string client_address(std::string_view remote);
/// scheme://host[:port] of a URL, lowercased, without a default port; empty when it has none.
std::string origin_of(std::string_view url);

class Access {
 public:
  static Result<Access, std::string> make(const AccessSettings& settings, AccessLimits limits = {});

  /// The broker's own origin (from the listening address).
  const std::string& origin() const { return origin_; }
  /// Served over TLS, directly or behind an https public URL: the cookie is Secure and
  /// __Host- prefixed, and answers carry Strict-Transport-Security.
  bool secure() const { return secure_; }
  std::string_view cookie_name() const;
  std::optional<std::string> strict_transport_security() const;

  bool host_allowed(const Request& request) const;
  bool origin_allowed(std::string_view origin) const;
  /// A request a page of another origin (another port of this host included) made.
  bool from_another_site(const Request& request) const;
  /// A request a page of this broker made (a form POST): its Origin is ours.
  bool from_own_page(const Request& request) const;

  /// 403 for a Host this broker does not serve (DNS rebinding), else nothing.
  std::optional<AccessRefusal> check_host(const Request& request) const;
  /// Whether a WebSocket upgrade (or a plain request to its path) may go ahead: /daemon on a
  /// machine's credential, /ui on a console token or login session, nothing anywhere else.
  std::variant<Grant, AccessRefusal> authorize(const Request& request, const Accounts& accounts,
                                               SystemTime now) const;
  std::variant<UiGrant, AccessRefusal> authorize_ui(const Request& request, const Accounts& accounts,
                                              SystemTime now) const;
  Outcome login(const Request& request, std::string_view client, const Accounts& accounts, SystemTime now);
  Outcome logout(const Request& request, SystemTime now);
  /// Ends sessions and confirmations resting on a removed token; true when any ended.
  bool revoke(const Accounts& accounts);

  LoginSessions& sessions() { return sessions_; }
  const LoginSessions& sessions() const { return sessions_; }

 private:
  struct Pending {
    std::string user_id, token_id;
    SystemTime expires;
  };
  struct Bucket {
    double tokens;
    SystemTime at;
  };
  std::optional<std::string> cookie(const Request& request) const;
  std::string set_cookie(std::string_view secret) const;
  std::string clear_cookie() const;
  std::optional<std::chrono::seconds> throttle(std::string_view client, SystemTime now);
  Outcome refuse(http::status status, std::string reason, std::string why) const;
  Outcome start_session(const UiTokenRecord& token, SystemTime now);
  Outcome confirmation_page(const UiTokenRecord& token, SystemTime now);

  AccessLimits limits_;
  std::string origin_;
  bool secure_ = false;
  std::set<std::string, std::less<>> allowed_hosts_;
  std::set<std::string, std::less<>> allowed_origins_;
  LoginSessions sessions_;
  std::map<std::string, Pending, std::less<>> pending_;  // SHA-256 of the confirmation nonce
  std::map<std::string, Bucket, std::less<>> attempts_;  // client address
};

/// At most one log line a second per reason, telling how many events it stands for.
class LogThrottle {
 public:
  /// The count to log with this event (itself and those held back since the last line), or
  /// nothing when a line for `reason` went out less than a second ago.
  std::optional<std::uint64_t> admit(std::string_view reason, std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last;
    std::uint64_t held = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace nolva::broker::detail
