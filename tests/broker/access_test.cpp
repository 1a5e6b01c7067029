// Who may use the broker: Host and Origin, the session cookie, /login and its confirmation,
// /logout, the login rate limit, and the login sessions with their caps and their file.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/detail/access.hpp"
#include "broker/detail/secrets.hpp"

namespace nolva::broker::detail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kToken(64, 'a');
const std::string kOtherToken(64, 'c');
const SystemTime kNow = SystemTime(std::chrono::seconds(1'800'000'000));

Accounts accounts() {
  Accounts a;
  a.add_ui_token({"ui_alice", "alice", sha256_hex(kToken), "2026-01-01T00:00:00Z"});
  a.add_ui_token({"ui_mallory", "mallory", sha256_hex(kOtherToken), "2026-01-01T00:00:00Z"});
  return a;
}

AccessSettings loopback(bool tls = false, std::optional<std::string> public_url = {}) {
  return AccessSettings{tls, "127.0.0.1:8787", true, 8787, std::move(public_url)};
}

Access make(const AccessSettings& settings, AccessLimits limits = {}) {
  auto access = Access::make(settings, limits);
  EXPECT_TRUE(access) << (access ? "" : access.error());
  return std::move(*access);
}

Request request(http::verb verb, std::string target, std::map<std::string, std::string> headers,
                std::string body = {}) {
  Request r{verb, target, 11};
  if (!headers.count("Host")) r.set(http::field::host, "127.0.0.1:8787");
  for (const auto& [name, value] : headers)
    if (!value.empty()) r.set(name, value);
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

std::string header_of(const Answer& answer, http::field field) {
  for (const auto& [f, value] : answer.headers)
    if (f == field) return value;
  return {};
}

// The cookie's secret from a Set-Cookie value.
std::string secret_of(const std::string& set_cookie) {
  auto eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

// A session for alice, logged in directly; its cookie secret.
std::string log_in(Access& access, SystemTime now = kNow) {
  auto out = access.login(request(http::verb::get, "/login?token=" + kToken, {}), "127.0.0.1", accounts(), now);
  EXPECT_EQ(out.answer.status, http::status::see_other);
  return secret_of(header_of(out.answer, http::field::set_cookie));
}

TEST(Access, CookieAndTransportSecurityFollowHowTheBrowserReachesTheBroker) {
  struct Case {
    std::string name;
    AccessSettings settings;
    std::string cookie_prefix;
    bool secure;
  };
  std::vector<Case> cases = {
      {"plain loopback", loopback(), "nolva_session=", false},
      {"direct TLS", loopback(true), "__Host-nolva_session=", true},
      {"https public URL", loopback(false, "https://nolva.example.org/"), "__Host-nolva_session=", true},
      {"http public URL", loopback(false, "http://box.lan:8787"), "nolva_session=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Access access = make(c.settings);
    EXPECT_EQ(access.secure(), c.secure);
    EXPECT_EQ(access.strict_transport_security().has_value(), c.secure);
    Request r = request(http::verb::get, "/login?token=" + kToken, {});
    auto out = access.login(r, "127.0.0.1", accounts(), kNow);
    std::string cookie = header_of(out.answer, http::field::set_cookie);
    EXPECT_THAT(cookie, ::testing::StartsWith(c.cookie_prefix));
    EXPECT_THAT(cookie, HasSubstr("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict"));
    EXPECT_EQ(cookie.ends_with("; Secure"), c.secure);
    EXPECT_THAT(cookie, Not(HasSubstr(kToken)));
  }
  EXPECT_FALSE(Access::make(loopback(false, "ftp:/nothing")));
  EXPECT_FALSE(Access::make(loopback(false, "https://user@host/")));
}

TEST(Access, HostsAndOriginsAreThoseOfTheListenerAndThePublicUrl) {
  Access access = make(loopback(false, "https://Nolva.Example.org"));
  struct Case {
    std::string host;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:8787", true}, {"localhost:8787", true}, {"[::1]:8787", true},
                                         {"nolva.example.org", true}, {"NOLVA.example.org:443", true},
                                         {"127.0.0.1:8788", false}, {"attacker.example:8787", false},
                                         {"nolva.example.org:80", false}, {"", false}}) {
    SCOPED_TRACE(c.host);
    Request r = request(http::verb::get, "/metrics", {{"Host", c.host}});
    EXPECT_EQ(access.host_allowed(r), c.allowed);
    EXPECT_EQ(access.check_host(r).has_value(), !c.allowed);
  }
  EXPECT_TRUE(access.origin_allowed("http://localhost:8787"));
  EXPECT_TRUE(access.origin_allowed("https://nolva.example.org"));
  EXPECT_FALSE(access.origin_allowed("http://nolva.example.org"));
  EXPECT_FALSE(access.origin_allowed("http://127.0.0.1:9999"));
  EXPECT_FALSE(access.origin_allowed("null"));
}

TEST(Access, TellsAnotherSitesRequestFromOneOfItsOwnPages) {
  Access access = make(loopback());
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    bool another_site;
    bool own_page;
  };
  std::vector<Case> cases = {
      {"typed or pasted", {{"Sec-Fetch-Site", "none"}}, false, false},
      {"script without headers", {}, false, false},
      {"cross-site navigation", {{"Sec-Fetch-Site", "cross-site"}}, true, false},
      {"another port of this host", {{"Sec-Fetch-Site", "same-site"}}, true, false},
      {"foreign Origin", {{"Origin", "http://127.0.0.1:9999"}}, true, false},
      {"opaque Origin", {{"Origin", "null"}}, true, false},
      {"foreign Referer", {{"Referer", "http://evil.example/page"}}, true, false},
      {"unreadable Referer", {{"Referer", "nonsense"}}, true, false},
      {"own Referer", {{"Referer", "http://127.0.0.1:8787/"}}, false, false},
      {"own form post", {{"Origin", "http://127.0.0.1:8787"}, {"Sec-Fetch-Site", "same-origin"}}, false, true},
      {"own Origin, old browser", {{"Origin", "http://localhost:8787"}}, false, true},
      {"own form post under no-referrer", {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, false, true},
      {"opaque Origin from elsewhere", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, true, false},
      {"foreign Origin claiming same-origin", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}}, true, false},
      {"own Origin, but sent by another site", {{"Origin", "http://127.0.0.1:8787"}, {"Sec-Fetch-Site", "cross-site"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = request(http::verb::post, "/login", c.headers);
    EXPECT_EQ(access.from_another_site(r), c.another_site);
    EXPECT_EQ(access.from_own_page(r), c.own_page);
  }
}

TEST(Access, UiTakesABearerTokenOrACookieWithOneOfItsOrigins) {
  Access access = make(loopback());
  std::string cookie = "nolva_session=" + log_in(access);
  std::string own = "http://127.0.0.1:8787";
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string want;  // user id granted, or the refusal's reason
  };
  std::vector<Case> cases = {
      {"cookie from the console", {{"Cookie", cookie}, {"Origin", own}}, "alice"},
      {"cookie among others", {{"Cookie", "a=1; " + cookie + "; b=2"}, {"Origin", own}}, "alice"},
      {"cookie without Origin", {{"Cookie", cookie}}, "cookie_without_origin"},
      {"cookie from another port", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:9999"}}, "bad_origin"},
      {"cookie on a rebound name", {{"Cookie", cookie}, {"Origin", own}, {"Host", "evil.example:8787"}}, "bad_host"},
      {"unknown cookie", {{"Cookie", "nolva_session=" + std::string(64, 'b')}, {"Origin", own}}, "no_session"},
      {"unknown cookie without Origin", {{"Cookie", "nolva_session=" + std::string(64, 'b')}}, "no_session"},
      {"cookie under another name", {{"Cookie", "__Host-" + cookie}, {"Origin", own}}, "no_session"},
      // Another port planted one with a narrower Path, which the browser sends first.
      {"a planted cookie beside ours", {{"Cookie", "nolva_session=" + std::string(64, 'b') + "; " + cookie}, {"Origin", own}}, "no_session"},
      {"our cookie twice", {{"Cookie", cookie + "; " + cookie}, {"Origin", own}}, "no_session"},
      {"nothing", {}, "no_session"},
      {"bearer token", {{"Authorization", "Bearer " + kToken}}, "alice"},
      {"bearer token, any case", {{"Authorization", "bEaReR " + kOtherToken}}, "mallory"},
      {"bearer token from another origin", {{"Authorization", "Bearer " + kToken}, {"Origin", "http://evil.example"}}, "bad_origin"},
      {"wrong bearer token", {{"Authorization", "Bearer " + std::string(64, 'b')}}, "bad_token"},
      {"a wrong token is not saved by a good cookie", {{"Authorization", "Basic x"}, {"Cookie", cookie}, {"Origin", own}}, "bad_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = access.authorize_ui(request(http::verb::get, "/ui", c.headers), accounts(), kNow);
    if (auto* grant = std::get_if<UiGrant>(&verdict)) {
      EXPECT_EQ(grant->user_id, c.want);
    } else {
      EXPECT_EQ(std::get<AccessRefusal>(verdict).reason, c.want);
    }
  }
  // A session ends with its token, and with its lifetime.
  Accounts without = accounts();
  without.revoke_ui_token("ui_alice");
  auto later = access.authorize_ui(request(http::verb::get, "/ui", {{"Cookie", cookie}, {"Origin", own}}), accounts(),
                                   kNow + std::chrono::hours(24 * 30));
  EXPECT_EQ(std::get<AccessRefusal>(later).reason, "no_session");
  EXPECT_TRUE(access.revoke(without));
  auto revoked = access.authorize_ui(request(http::verb::get, "/ui", {{"Cookie", cookie}, {"Origin", own}}), accounts(), kNow);
  EXPECT_EQ(std::get<AccessRefusal>(revoked).reason, "no_session");
}

// An upgrade's grant: a daemon on its machine's credential, a console as /ui allows it.
TEST(Access, AuthorizeGrantsAnUpgradeOnItsPathsCredential) {
  Access access = make(loopback());
  const std::string credential(64, 'd');
  Accounts a = accounts();
  a.add_machine({"mach_1", "alice", "one", sha256_hex(credential), "2026-01-01T00:00:00Z"});
  std::string cookie = "nolva_session=" + log_in(access);
  std::string own = "http://127.0.0.1:8787";
  auto daemon = [&](std::string user, std::string machine, std::string secret) {
    return "/daemon?kind=daemon&userId=" + user + "&machineId=" + machine + "&credential=" + secret;
  };
  struct Case {
    std::string name, target;
    std::map<std::string, std::string> headers;
    std::optional<Grant> grant;
    std::string reason;  // when refused
    http::status status = http::status::unauthorized;
  };
  const Grant machine_grant{EndpointKind::Daemon, "alice", "mach_1", sha256_hex(credential), {}, {}};
  std::vector<Case> cases = {
      {"a daemon", daemon("alice", "mach_1", credential), {}, machine_grant, ""},
      {"a daemon on any host name", daemon("alice", "mach_1", credential), {{"Host", "broker.example"}}, machine_grant, ""},
      {"a daemon of another user", daemon("mallory", "mach_1", credential), {}, std::nullopt, "bad_credential"},
      {"a wrong credential", daemon("alice", "mach_1", std::string(64, 'e')), {}, std::nullopt, "bad_credential"},
      {"an unknown machine", daemon("alice", "mach_9", credential), {}, std::nullopt, "bad_credential"},
      {"no kind", "/daemon?userId=alice&machineId=mach_1&credential=" + credential, {}, std::nullopt, "bad_query"},
      {"a console's token", "/ui", {{"Authorization", "Bearer " + kToken}},
       Grant{EndpointKind::Interface, "alice", {}, {}, "ui_alice", {}}, ""},
      {"a console's login session", "/ui", {{"Cookie", cookie}, {"Origin", own}},
       Grant{EndpointKind::Interface, "alice", {}, {}, "ui_alice", sha256_hex(secret_of(cookie + ";"))}, ""},
      {"a console without credential", "/ui", {}, std::nullopt, "no_session"},
      {"a console from another site", "/ui", {{"Authorization", "Bearer " + kToken}, {"Origin", "http://evil.example"}},
       std::nullopt, "bad_origin", http::status::forbidden},
      {"anywhere else", "/metrics", {}, std::nullopt, "not_found", http::status::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = access.authorize(request(http::verb::get, c.target, c.headers), a, kNow);
    if (c.grant) {
      ASSERT_TRUE(std::holds_alternative<Grant>(verdict)) << std::get<AccessRefusal>(verdict).reason;
      EXPECT_EQ(std::get<Grant>(verdict), *c.grant);
    } else {
      ASSERT_TRUE(std::holds_alternative<AccessRefusal>(verdict));
      EXPECT_EQ(std::get<AccessRefusal>(verdict).reason, c.reason);
      EXPECT_EQ(std::get<AccessRefusal>(verdict).status, c.status);
    }
  }
}

TEST(Access, ALoginStartedByAnotherSiteIsConfirmedOnTheBrokersOwnPage) {
  Access access = make(loopback());
  auto offered = access.login(request(http::verb::get, "/login?token=" + kOtherToken, {{"Sec-Fetch-Site", "same-site"}}),
                              "127.0.0.1", accounts(), kNow);
  EXPECT_EQ(offered.answer.status, http::status::ok);
  EXPECT_EQ(offered.event, "login_offered");
  EXPECT_EQ(offered.answer.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(offered.answer.body, HasSubstr("<h1>Log in as mallory?</h1>"));
  EXPECT_THAT(offered.answer.body, HasSubstr("<form method=\"post\" action=\"/login\">"));
  EXPECT_THAT(offered.answer.body, Not(HasSubstr(kOtherToken)));
  EXPECT_EQ(header_of(offered.answer, http::field::set_cookie), "");
  EXPECT_FALSE(offered.sessions_changed);
  std::string body = offered.answer.body;
  auto at = body.find("name=\"confirm\" value=\"") + 22;
  std::string form = "confirm=" + body.substr(at, body.find('"', at) - at);

  std::string own = "http://127.0.0.1:8787";
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string want;  // "login" or the refusal's reason
  };
  std::vector<Case> cases = {
      {"posted by another site", {{"Origin", "http://127.0.0.1:9999"}, {"Sec-Fetch-Site", "same-site"}}, form, "cross_site_login"},
      {"posted without an Origin", {}, form, "cross_site_login"},
      {"an unknown confirmation", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, "confirm=" + std::string(64, '0'), "bad_confirmation"},
      {"the button of the page", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, form, "login"},
      {"the same confirmation again", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, form, "bad_confirmation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = access.login(request(http::verb::post, "/login", c.headers, c.body), "127.0.0.1", accounts(), kNow + 10s);
    EXPECT_EQ(out.refused ? out.refused->reason : out.event, c.want);
    if (!out.refused) {
      EXPECT_EQ(out.user_id, "mallory");
      EXPECT_EQ(out.answer.status, http::status::see_other);
      EXPECT_THAT(header_of(out.answer, http::field::set_cookie), HasSubstr("nolva_session="));
    }
  }
  // A confirmation expires, and ends with its token.
  auto again = access.login(request(http::verb::get, "/login?token=" + kToken, {{"Sec-Fetch-Site", "cross-site"}}),
                            "127.0.0.1", accounts(), kNow);
  body = again.answer.body;
  at = body.find("name=\"confirm\" value=\"") + 22;
  form = "confirm=" + body.substr(at, body.find('"', at) - at);
  auto late = access.login(request(http::verb::post, "/login", {{"Origin", own}}, form), "127.0.0.1", accounts(),
                           kNow + std::chrono::minutes(11));
  EXPECT_EQ(late.refused->reason, "bad_confirmation");
  // Direct logins stay direct: typed, pasted, or from a script.
  for (std::string site : {"none", "same-origin", ""}) {
    auto out = access.login(request(http::verb::get, "/login?token=" + kToken, {{"Sec-Fetch-Site", site}}),
                            "127.0.0.1", accounts(), kNow);
    EXPECT_EQ(out.event, "login") << site;
  }
  auto wrong = access.login(request(http::verb::get, "/login?token=nope", {{"Sec-Fetch-Site", "cross-site"}}),
                            "127.0.0.1", accounts(), kNow);
  EXPECT_EQ(wrong.answer.status, http::status::unauthorized);
}

TEST(Access, LogoutEndsTheSessionOnlyFromTheBrokersOwnPage) {
  Access access = make(loopback(true));
  std::string secret = log_in(access);
  std::string cookie = "__Host-nolva_session=" + secret;
  auto foreign = access.logout(request(http::verb::post, "/logout", {{"Cookie", cookie}, {"Origin", "https://evil.example"}}), kNow);
  EXPECT_EQ(foreign.answer.status, http::status::forbidden);
  EXPECT_TRUE(access.sessions().find(secret, 1'800'000'000));
  auto out = access.logout(request(http::verb::post, "/logout", {{"Cookie", cookie}, {"Origin", "https://127.0.0.1:8787"}}), kNow);
  EXPECT_EQ(out.answer.status, http::status::see_other);
  EXPECT_TRUE(out.sessions_changed);
  EXPECT_EQ(out.user_id, "alice");
  EXPECT_EQ(out.ended_session_sha256, sha256_hex(secret));
  EXPECT_EQ(header_of(out.answer, http::field::set_cookie),
            "__Host-nolva_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");
  EXPECT_FALSE(access.sessions().find(secret, 1'800'000'000));
}

TEST(Access, LoginAttemptsAreLimitedPerClientAddress) {
  AccessLimits limits;
  limits.login_burst = 3;
  limits.login_refill = 2s;
  limits.tracked_addresses = 2;
  Access access = make(loopback(), limits);
  auto attempt = [&](std::string client, SystemTime at) {
    return access.login(request(http::verb::get, "/login?token=wrong", {}), client, accounts(), at);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("10.0.0.1", kNow).answer.status, http::status::unauthorized);
  auto limited = attempt("10.0.0.1", kNow);
  EXPECT_EQ(limited.answer.status, http::status::too_many_requests);
  EXPECT_EQ(limited.refused->reason, "too_many_logins");
  EXPECT_EQ(header_of(limited.answer, http::field::retry_after), "2");
  EXPECT_EQ(attempt("10.0.0.2", kNow).answer.status, http::status::unauthorized);
  EXPECT_EQ(attempt("10.0.0.1", kNow + 1500ms).answer.status, http::status::too_many_requests);
  EXPECT_EQ(attempt("10.0.0.1", kNow + 2s).answer.status, http::status::unauthorized);
  // Many addresses do not grow the table past its bound: the oldest entries make room.
  for (int i = 0; i < 100; ++i) attempt("10.1.0." + std::to_string(i), kNow + 2s);
  EXPECT_EQ(attempt("10.1.0.99", kNow + 2s).answer.status, http::status::unauthorized);
}

TEST(Access, ClientAddressIsTheRemoteWithoutItsPort) {
  EXPECT_EQ(client_address("127.0.0.1:5555"), "127.0.0.1");
  EXPECT_EQ(client_address("[::1]:5555"), "::1");
  EXPECT_EQ(client_address("unknown"), "unknown");
}

TEST(LogThrottle, OneLineASecondPerReasonWithTheCount) {
  LogThrottle throttle;
  auto t = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  EXPECT_EQ(throttle.admit("bad_token", t), 1u);
  EXPECT_EQ(throttle.admit("bad_token", t + 100ms), std::nullopt);
  EXPECT_EQ(throttle.admit("bad_token", t + 900ms), std::nullopt);
  EXPECT_EQ(throttle.admit("login", t + 900ms), 1u);
  EXPECT_EQ(throttle.admit("bad_token", t + 1s), 3u);
  EXPECT_EQ(throttle.admit("bad_token", t + 5s), 1u);
}

TEST(LoginSessions, CapsPerTokenAndInTotalEvictTheOldest) {
  LoginSessions sessions(LoginLimits{2, 3, std::chrono::hours(1)});
  long long now = 1000;
  auto secret = [](int i) { return std::string(63, 'a') + static_cast<char>('0' + i); };
  EXPECT_EQ(sessions.add(secret(0), "alice", "ui_a", now), 0u);
  EXPECT_EQ(sessions.add(secret(1), "alice", "ui_a", now), 0u);
  EXPECT_EQ(sessions.add(secret(2), "alice", "ui_a", now), 1u);  // ui_a's oldest goes
  EXPECT_FALSE(sessions.find(secret(0), now));
  EXPECT_TRUE(sessions.find(secret(1), now));
  EXPECT_EQ(sessions.count_for_token("ui_a"), 2u);
  EXPECT_EQ(sessions.add(secret(3), "bob", "ui_b", now), 0u);
  EXPECT_EQ(sessions.add(secret(4), "bob", "ui_b", now), 1u);  // the total: the oldest of all
  EXPECT_FALSE(sessions.find(secret(1), now));
  EXPECT_EQ(sessions.size(), 3u);
  // Expired sessions are not found, and swept before anyone is evicted.
  EXPECT_FALSE(sessions.find(secret(2), now + 3600));
  EXPECT_EQ(sessions.add(secret(5), "carol", "ui_c", now + 3600), 3u);
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.end(secret(5)));
  EXPECT_FALSE(sessions.end(secret(5)));
}

TEST(LoginSessions, KeptAsDigestsAndReadBackWithoutTheExpiredOrTheRevoked) {
  LoginSessions sessions(LoginLimits{16, 100, std::chrono::hours(1)});
  std::string live(64, '1'), expiring(64, '2'), mallorys(64, '3');
  sessions.add(expiring, "alice", "ui_alice", 1000);
  sessions.add(live, "alice", "ui_alice", 3000);
  sessions.add(mallorys, "mallory", "ui_mallory", 3000);
  std::string text = sessions.encode();
  EXPECT_THAT(text, Not(HasSubstr(live)));
  EXPECT_THAT(text, HasSubstr(sha256_hex(live)));
  EXPECT_THAT(text, HasSubstr("\"userId\":\"alice\",\"tokenId\":\"ui_alice\",\"created\":3000,\"expires\":6600"));

  auto back = LoginSessions::decode(text, sessions.limits(), 5000);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->find(live, 5000));
  EXPECT_FALSE(back->find(expiring, 5000));
  EXPECT_EQ(back->size(), 2u);
  Accounts a;
  a.add_ui_token({"ui_alice", "alice", sha256_hex(kToken), "2026-01-01T00:00:00Z"});
  EXPECT_EQ(back->keep_valid(a), 1u);
  EXPECT_FALSE(back->find(mallorys, 5000));
  // Read back under smaller caps, the newest stay.
  auto capped = LoginSessions::decode(text, LoginLimits{1, 100, std::chrono::hours(1)}, 3500);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->find(live, 3500));
  EXPECT_FALSE(capped->find(expiring, 3500));

  for (std::string bad : {"", "[]", "{\"v\":2,\"sessions\":[]}", "{\"v\":1}",
                          "{\"v\":1,\"sessions\":[{\"sha256\":\"xyz\",\"userId\":\"a\",\"tokenId\":\"t\",\"created\":1,\"expires\":2}]}",
                          "{\"v\":1,\"sessions\":[{\"userId\":\"a\"}]}"}) {
    EXPECT_FALSE(LoginSessions::decode(bad, sessions.limits(), 0)) << bad;
  }
}

}  // namespace
}  // namespace nolva::broker::detail
