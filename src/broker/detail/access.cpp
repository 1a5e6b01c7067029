#include "broker/detail/access.hpp"

#include <algorithm>
#include <cmath>

#include "broker/detail/secrets.hpp"

namespace nolva::broker::detail {
namespace {

constexpr std::string_view kCookie = "nolva_session";
// Under TLS the prefix makes the browser refuse the cookie unless it is Secure, Path=/ and
// without Domain: no other host, nor a plain-HTTP page of this one, can plant or shadow it.
constexpr std::string_view kHostCookie = "__Host-nolva_session";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::string_view> header(const Request& request, std::string_view name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

long long unix_seconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Text for HTML: user ids are plain already, but the page never trusts that.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string client_address(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(remote.substr(0, remote.rfind(':')));
}

std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string scheme = lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  std::string host = lower(rest.substr(0, rest.find_first_of("/?#")));
  if (host.empty() || host.find('@') != std::string::npos) return {};
  if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
  if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
  return scheme + "://" + host;
}

Result<Access, std::string> Access::make(const AccessSettings& settings, AccessLimits limits) {
  Access access;
  access.limits_ = limits;
  access.sessions_ = LoginSessions(limits.sessions);
  std::string scheme = settings.tls ? "https" : "http";
  access.origin_ = scheme + "://" + lower(settings.listen_authority);
  access.secure_ = settings.tls;
  access.allowed_hosts_.insert(lower(settings.listen_authority));
  if (settings.loopback) {
    std::string port = std::to_string(settings.port);
    access.allowed_hosts_.insert("localhost:" + port);
    access.allowed_hosts_.insert("127.0.0.1:" + port);
    access.allowed_hosts_.insert("[::1]:" + port);
  }
  for (const auto& host : access.allowed_hosts_) access.allowed_origins_.insert(scheme + "://" + host);
  if (settings.public_url) {
    std::string origin = origin_of(*settings.public_url);
    if (origin.empty() || !(origin.starts_with("http://") || origin.starts_with("https://")))
      return Result<Access, std::string>(boost::system::in_place_error,
                                         "--public-url is not a URL: " + *settings.public_url);
    access.allowed_origins_.insert(origin);
    std::string host = origin.substr(origin.find("://") + 3);
    access.allowed_hosts_.insert(host);
    if (origin.starts_with("https://")) {
      access.allowed_hosts_.insert(host + ":443");
      access.secure_ = true;  // a TLS proxy in front: the browser sees https
    } else {
      access.allowed_hosts_.insert(host + ":80");
    }
  }
  return Result<Access, std::string>(boost::system::in_place_value, std::move(access));
}

std::string_view Access::cookie_name() const { return secure_ ? kHostCookie : kCookie; }

std::optional<std::string> Access::strict_transport_security() const {
  if (!secure_) return std::nullopt;
  return "max-age=31536000";
}

bool Access::host_allowed(const Request& request) const {
  auto host = header(request, "Host");
  return host && allowed_hosts_.count(lower(*host)) > 0;
}

bool Access::origin_allowed(std::string_view origin) const {
  return allowed_origins_.count(lower(origin)) > 0;
}

bool Access::from_another_site(const Request& request) const {
  std::string site = lower(header(request, "Sec-Fetch-Site").value_or(""));
  // "same-site" is another port of this host too: as foreign as any other origin.
  if (site == "cross-site" || site == "same-site") return true;
  if (auto origin = header(request, "Origin")) {
    // Our pages send no referrer, so their own form posts say "Origin: null".
    if (*origin == "null" ? site != "same-origin" : !origin_allowed(*origin)) return true;
  }
  if (auto referer = header(request, "Referer")) {
    std::string origin = origin_of(*referer);
    if (origin.empty() || !origin_allowed(origin)) return true;
  }
  return false;
}

bool Access::from_own_page(const Request& request) const {
  auto origin = header(request, "Origin");
  if (auto site = header(request, "Sec-Fetch-Site")) {
    // A browser sets this one itself; under our Referrer-Policy its Origin is "null".
    if (lower(*site) != "same-origin") return false;
    return !origin || *origin == "null" || origin_allowed(*origin);
  }
  return origin && origin_allowed(*origin);
}

std::optional<std::string> Access::cookie(const Request& request) const {
  // Every Cookie header counts: a request may carry several. Two cookies of our name mean one
  // was planted: a page on another port of this host can set one with a narrower Path, which
  // the browser sends first. Neither counts then.
  std::vector<std::string> found;
  for (auto it = request.find(http::field::cookie); it != request.end() && it->name() == http::field::cookie; ++it) {
    for (auto& value : cookie_values(it->value(), cookie_name())) found.push_back(std::move(value));
  }
  if (found.size() != 1) return std::nullopt;
  return std::move(found.front());
}

std::string Access::set_cookie(std::string_view secret) const {
  std::string cookie = std::string(cookie_name()) + "=" + std::string(secret) + "; Path=/; Max-Age=" +
                       std::to_string(limits_.sessions.lifetime.count()) + "; HttpOnly; SameSite=Strict";
  if (secure_) cookie += "; Secure";
  return cookie;
}

std::string Access::clear_cookie() const {
  std::string cookie = std::string(cookie_name()) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  if (secure_) cookie += "; Secure";
  return cookie;
}

std::optional<AccessRefusal> Access::check_host(const Request& request) const {
  if (host_allowed(request)) return std::nullopt;
  return AccessRefusal{http::status::forbidden, "bad_host", "this broker does not serve that host name", {}};
}

std::variant<Grant, AccessRefusal> Access::authorize(const Request& request, const Accounts& accounts,
                                                     SystemTime now) const {
  std::string_view path = target_path(request.target());
  if (path == "/daemon") {
    auto query = query_parameters(request.target());
    auto get = [&](std::string_view key) -> std::string {
      auto it = query.find(key);
      return it == query.end() ? std::string() : it->second;
    };
    if (get("kind") != "daemon")
      return AccessRefusal{http::status::unauthorized, "bad_query",
                           "kind=daemon, userId, machineId and credential are required", {}};
    const MachineRecord* machine = accounts.machine(get("machineId"));
    // The digest is compared even for an unknown machine, so timing does not tell which exist.
    bool matches = secret_matches(get("credential"), machine ? machine->credential_sha256 : std::string(64, '0'));
    if (!machine || machine->user_id != get("userId") || !matches)
      return AccessRefusal{http::status::unauthorized, "bad_credential", "unknown machine or wrong credential", {}};
    return Grant{EndpointKind::Daemon, machine->user_id, machine->machine_id, machine->credential_sha256, {}, {}};
  }
  if (path == "/ui") {
    auto verdict = authorize_ui(request, accounts, now);
    if (auto* refused = std::get_if<AccessRefusal>(&verdict)) return std::move(*refused);
    auto& ui = std::get<UiGrant>(verdict);
    return Grant{EndpointKind::Interface, ui.user_id, {}, {}, ui.token_id, ui.session_sha256};
  }
  return AccessRefusal{http::status::not_found, "not_found", "no WebSocket here; use /ui or /daemon", {}};
}

std::variant<UiGrant, AccessRefusal> Access::authorize_ui(const Request& request, const Accounts& accounts,
                                                    SystemTime now) const {
  if (auto refused = check_host(request)) return *refused;
  auto origin = header(request, "Origin");
  if (origin && !origin_allowed(*origin))
    return AccessRefusal{http::status::forbidden, "bad_origin", "connections from other origins are refused", {}};
  if (auto authorization = header(request, "Authorization")) {
    std::string_view value = *authorization;
    if (value.size() > 7 && lower(value.substr(0, 7)) == "bearer ") {
      if (const UiTokenRecord* token = accounts.token_for_secret(value.substr(7)))
        return UiGrant{token->user_id, token->token_id, {}};  // a bearer token has no login session
    }
    return AccessRefusal{http::status::unauthorized, "bad_token", "invalid or revoked token", {}};
  }
  auto secret = cookie(request);
  const LoginSession* session = secret ? sessions_.find(*secret, unix_seconds(now)) : nullptr;
  const UiTokenRecord* token = session ? accounts.token(session->token_id) : nullptr;
  if (!token || token->user_id != session->user_id)
    return AccessRefusal{http::status::unauthorized, "no_session", "log in with the URL that nolva-broker add-ui printed", {}};
  // Browsers send Origin with every WebSocket; a cookie without one was taken elsewhere (any
  // server on this host receives it) and replayed by a script, which must use its token.
  if (!origin)
    return AccessRefusal{http::status::forbidden, "cookie_without_origin",
                   "a session cookie counts only from this broker's pages; scripts use Authorization: Bearer", {}};
  return UiGrant{session->user_id, session->token_id, session->cookie_sha256};
}

Outcome Access::refuse(http::status status, std::string reason, std::string why) const {
  Outcome out;
  out.answer = text_answer(status, why);
  out.refused = AccessRefusal{status, std::move(reason), std::move(why), {}};
  return out;
}

std::optional<std::chrono::seconds> Access::throttle(std::string_view client, SystemTime now) {
  const double burst = static_cast<double>(limits_.login_burst);
  const double refill_ms = static_cast<double>(std::max<long long>(1, limits_.login_refill.count()));
  auto refilled = [&](const Bucket& b) {
    double ms = std::chrono::duration<double, std::milli>(now - b.at).count();
    return std::min(burst, b.tokens + std::max(0.0, ms) / refill_ms);
  };
  auto it = attempts_.find(client);
  if (it == attempts_.end()) {
    if (attempts_.size() >= limits_.tracked_addresses) {
      // Addresses that could make a full burst again are no different from new ones.
      std::erase_if(attempts_, [&](const auto& entry) { return refilled(entry.second) >= burst; });
      while (attempts_.size() >= limits_.tracked_addresses && !attempts_.empty()) {
        auto oldest = std::min_element(attempts_.begin(), attempts_.end(),
                                       [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        attempts_.erase(oldest);
      }
    }
    it = attempts_.emplace(std::string(client), Bucket{burst, now}).first;
  }
  Bucket& bucket = it->second;
  bucket.tokens = refilled(bucket);
  bucket.at = now;
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return std::nullopt;
  }
  double wait_ms = (1.0 - bucket.tokens) * refill_ms;
  return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(wait_ms / 1000.0))));
}

Outcome Access::start_session(const UiTokenRecord& token, SystemTime now) {
  std::string secret = random_hex(32);
  Outcome out;
  out.sessions_dropped = sessions_.add(secret, token.user_id, token.token_id, unix_seconds(now));
  out.sessions_changed = true;
  out.event = "login";
  out.user_id = token.user_id;
  out.token_id = token.token_id;
  out.answer.status = http::status::see_other;
  out.answer.body = "logged in\n";
  out.answer.headers.emplace_back(http::field::location, "/");
  out.answer.headers.emplace_back(http::field::set_cookie, set_cookie(secret));
  return out;
}

Outcome Access::confirmation_page(const UiTokenRecord& token, SystemTime now) {
  std::erase_if(pending_, [&](const auto& entry) { return now >= entry.second.expires; });
  while (pending_.size() >= limits_.pending_confirmations && !pending_.empty()) {
    auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    pending_.erase(oldest);
  }
  // The page carries a one-time nonce, not the token: the token never comes back in an answer.
  std::string nonce = random_hex(32);
  pending_[sha256_hex(nonce)] = Pending{token.user_id, token.token_id, now + limits_.confirmation_lifetime};
  std::string user = html_escaped(token.user_id);
  Outcome out;
  out.event = "login_offered";
  out.user_id = token.user_id;
  out.token_id = token.token_id;
  out.answer.content_type = "text/html; charset=utf-8";
  out.answer.body =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Log in to nolva</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n"
      "<main class=\"confirm-login\">\n<h1>Log in as " + user + "?</h1>\n"
      "<p>Another site sent you to this login link. Log in only if you opened it yourself: "
      "this browser's console would then be " + user + "'s.</p>\n"
      "<form method=\"post\" action=\"/login\">\n<input type=\"hidden\" name=\"confirm\" value=\"" + nonce + "\">\n"
      "<button type=\"submit\">Log in as " + user + "</button>\n</form>\n</main>\n</body>\n</html>\n";
  return out;
}

Outcome Access::login(const Request& request, std::string_view client, const Accounts& accounts, SystemTime now) {
  if (auto refused = check_host(request)) return refuse(refused->status, refused->reason, refused->why);
  if (auto wait = throttle(client, now)) {
    Outcome out = refuse(http::status::too_many_requests, "too_many_logins", "too many login attempts; try again later");
    out.refused->retry_after = *wait;
    out.answer.headers.emplace_back(http::field::retry_after, std::to_string(wait->count()));
    return out;
  }
  if (request.method() == http::verb::post) {
    if (!from_own_page(request))
      return refuse(http::status::forbidden, "cross_site_login", "a login is confirmed on this broker's own page only");
    auto form = query_parameters("?" + request.body());
    auto nonce = form.find("confirm");
    auto it = nonce == form.end() ? pending_.end() : pending_.find(sha256_hex(nonce->second));
    if (it == pending_.end() || now >= it->second.expires) {
      if (it != pending_.end()) pending_.erase(it);
      return refuse(http::status::unauthorized, "bad_confirmation", "this confirmation has expired; open the login URL again");
    }
    Pending pending = std::move(it->second);
    pending_.erase(it);
    const UiTokenRecord* token = accounts.token(pending.token_id);
    if (!token || token->user_id != pending.user_id)
      return refuse(http::status::unauthorized, "bad_token", "invalid or revoked token");
    return start_session(*token, now);
  }
  auto query = query_parameters(request.target());
  auto secret = query.find("token");
  const UiTokenRecord* token = secret == query.end() ? nullptr : accounts.token_for_secret(secret->second);
  if (!token) return refuse(http::status::unauthorized, "bad_token", "invalid or revoked token");
  // A page elsewhere could send the browser here with its own token and swap the session
  // (the SameSite cookie does not even tell us whether one exists): the person confirms.
  if (from_another_site(request)) return confirmation_page(*token, now);
  return start_session(*token, now);
}

Outcome Access::logout(const Request& request, SystemTime now) {
  if (auto refused = check_host(request)) return refuse(refused->status, refused->reason, refused->why);
  if (!from_own_page(request))
    return refuse(http::status::forbidden, "cross_site_logout", "a logout comes from this broker's own page only");
  Outcome out;
  if (auto secret = cookie(request)) {
    if (const LoginSession* session = sessions_.find(*secret, unix_seconds(now))) {
      out.user_id = session->user_id;
      out.token_id = session->token_id;
    }
    out.sessions_changed = sessions_.end(*secret);
    if (out.sessions_changed) out.ended_session_sha256 = sha256_hex(*secret);
  }
  out.event = "logout";
  out.answer.status = http::status::see_other;
  out.answer.body = "logged out\n";
  out.answer.headers.emplace_back(http::field::location, "/");
  out.answer.headers.emplace_back(http::field::set_cookie, clear_cookie());
  return out;
}

bool Access::revoke(const Accounts& accounts) {
  std::erase_if(pending_, [&](const auto& entry) {
    const UiTokenRecord* token = accounts.token(entry.second.token_id);
    return !token || token->user_id != entry.second.user_id;
  });
  return sessions_.keep_valid(accounts) > 0;
}

std::optional<std::uint64_t> LogThrottle::admit(std::string_view reason, std::chrono::steady_clock::time_point now) {
  auto it = entries_.find(reason);
  if (it == entries_.end()) {
    entries_.emplace(std::string(reason), Entry{now, 0});
    return 1;
  }
  if (now - it->second.last < std::chrono::seconds(1)) {
    ++it->second.held;
    return std::nullopt;
  }
  std::uint64_t count = it->second.held + 1;
  it->second = Entry{now, 0};
  return count;
}

}  // namespace nolva::broker::detail
