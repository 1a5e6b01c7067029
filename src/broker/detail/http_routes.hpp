#pragma once

// What each HTTP path answers (/healthz, /login, /logout, /metrics, the console's files, and
// /ui and /daemon asked without an upgrade), and the grant or refusal of an upgrade. No I/O:
// refusals are counted and logged here; what must be persisted or closed is handed back
// through the hooks.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "broker/detail/access.hpp"
#include "broker/detail/accounts.hpp"
#include "broker/detail/assets.hpp"
#include "broker/detail/connections.hpp"
#include "broker/detail/http.hpp"
#include "broker/detail/metrics.hpp"

namespace nolva::broker::detail {

struct HttpRouteHooks {
  /// The login sessions changed: they are to be saved.
  std::function<void()> sessions_changed;
  /// A logout ended the login session with this digest: its consoles close.
  std::function<void(std::string_view)> login_ended;
  /// A node of a cluster: whether it is connected to the bus now. Without it a node cannot
  /// reach machines elsewhere nor share logins, so /healthz takes it out of a balancer's pool.
  std::function<bool()> bus_connected;
};

class HttpRoutes {
 public:
  HttpRoutes(Access& access, const Accounts& accounts, const Assets& assets, Metrics& metrics,
             LogThrottle& throttle, HttpRouteHooks hooks);

  Response answer(const Request& request, const std::string& remote, SystemTime now);
  /// An upgrade's grant, or the refusal to write instead.
  std::variant<Grant, Response> authorize(const Request& request, const std::string& remote, SystemTime now);
  /// Upgrades from now on are refused with 503.
  void stop() { stopping_ = true; }
  /// Counts and logs (at most once a second per reason) a refusal; the answer to write.
  Answer refusal(const Request& request, const std::string& remote, http::status status,
                 std::string_view reason, std::string_view why);

 private:
  Answer settle(const Request& request, const std::string& remote, Outcome outcome);

  Access& access_;
  const Accounts& accounts_;
  const Assets& assets_;
  Metrics& metrics_;
  LogThrottle& throttle_;
  HttpRouteHooks hooks_;
  bool stopping_ = false;
};

}  // namespace nolva::broker::detail
