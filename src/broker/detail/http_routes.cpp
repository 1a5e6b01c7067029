#include "broker/detail/http_routes.hpp"

#include <chrono>
#include <utility>

#include "platform/log_line.hpp"

namespace nolva::broker::detail {

using platform::LogLine;

HttpRoutes::HttpRoutes(Access& access, const Accounts& accounts, const Assets& assets, Metrics& metrics,
                       LogThrottle& throttle, HttpRouteHooks hooks)
    : access_(access), accounts_(accounts), assets_(assets), metrics_(metrics), throttle_(throttle),
      hooks_(std::move(hooks)) {}

Answer HttpRoutes::refusal(const Request& request, const std::string& remote, http::status status,
                           std::string_view reason, std::string_view why) {
  metrics_.refuse(reason);
  // The path only: the query of a refused daemon or login holds its credential. A flood of
  // refusals makes one line a second per reason, with how many it stands for.
  if (auto count = throttle_.admit(reason, std::chrono::steady_clock::now())) {
    LogLine("[broker] refused").kv("path", target_path(request.target())).kv("reason", reason)
        .kv("status", static_cast<unsigned>(status)).kv("remote", remote).kv("count", *count).emit();
  }
  return text_answer(status, why);
}

Answer HttpRoutes::settle(const Request& request, const std::string& remote, Outcome outcome) {
  if (outcome.sessions_changed && hooks_.sessions_changed) hooks_.sessions_changed();
  if (!outcome.ended_session_sha256.empty() && hooks_.login_ended) hooks_.login_ended(outcome.ended_session_sha256);
  if (outcome.refused) {
    Answer refused = refusal(request, remote, outcome.refused->status, outcome.refused->reason, outcome.refused->why);
    refused.headers = std::move(outcome.answer.headers);
    return refused;
  }
  if (auto count = throttle_.admit(outcome.event, std::chrono::steady_clock::now())) {
    LogLine(std::string("[broker] ") + (outcome.event == "login_offered" ? "login confirmation asked" : outcome.event))
        .kv("user", outcome.user_id).kv("token", outcome.token_id).kv("remote", remote)
        .kv("evicted", outcome.sessions_dropped).kv("count", *count).emit();
  }
  return std::move(outcome.answer);
}

std::variant<Grant, Response> HttpRoutes::authorize(const Request& request, const std::string& remote,
                                                    SystemTime now) {
  auto refuse = [&](http::status status, std::string_view reason, std::string_view why) {
    return build_response(request, refusal(request, remote, status, reason, why));
  };
  if (stopping_) return refuse(http::status::service_unavailable, "stopping", "the broker is stopping");
  auto verdict = access_.authorize(request, accounts_, now);
  if (auto* refused = std::get_if<AccessRefusal>(&verdict)) return refuse(refused->status, refused->reason, refused->why);
  return std::get<Grant>(std::move(verdict));
}

Response HttpRoutes::answer(const Request& request, const std::string& remote, SystemTime now) {
  std::string_view path = target_path(request.target());
  bool post = request.method() == http::verb::post;
  if (path == "/logout" && !post) {
    Answer answer = text_answer(http::status::method_not_allowed, "log out with a POST from the console");
    answer.headers.emplace_back(http::field::allow, "POST");
    return build_response(request, std::move(answer));
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head &&
      !(post && (path == "/login" || path == "/logout"))) {
    Answer answer = text_answer(http::status::method_not_allowed, "only GET and HEAD are served");
    answer.headers.emplace_back(http::field::allow, path == "/login" ? "GET, HEAD, POST" : "GET, HEAD");
    return build_response(request, std::move(answer));
  }
  if (path == "/healthz") {
    if (hooks_.bus_connected && !hooks_.bus_connected())
      return build_response(request, text_answer(http::status::service_unavailable, "bus unreachable"));
    return build_response(request, text_answer(http::status::ok, "serving"));
  }
  if (path == "/login")
    return build_response(request, settle(request, remote, access_.login(request, client_address(remote), accounts_, now)));
  if (path == "/logout") return build_response(request, settle(request, remote, access_.logout(request, now)));
  // Everything else only under a host name of ours: a rebound name must not read metrics or
  // the console's files (the /ui checks include this).
  if (path != "/ui" && path != "/daemon") {
    if (auto refused = access_.check_host(request))
      return build_response(request, refusal(request, remote, refused->status, refused->reason, refused->why));
  }
  if (path == "/metrics") {
    Answer answer;
    answer.content_type = "text/plain; version=0.0.4; charset=utf-8";
    answer.body = metrics_.render();
    return build_response(request, std::move(answer));
  }
  if (path == "/ui" || path == "/daemon") {
    // The same checks as an upgrade: a console whose reconnection was refused asks this to
    // tell "log in again" (401) from a broker that is down.
    auto verdict = authorize(request, remote, now);
    if (auto* refused = std::get_if<Response>(&verdict)) return std::move(*refused);
    return build_response(request, text_answer(http::status::upgrade_required, "this path takes a WebSocket"));
  }
  if (auto asset = assets_.answer(path, request)) return std::move(*asset);
  return build_response(request, text_answer(http::status::not_found, "nothing here"));
}

}  // namespace nolva::broker::detail
