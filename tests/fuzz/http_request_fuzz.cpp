// Any HTTP request a browser or a script sends the broker (request line, headers, cookies,
// query, body): the access rules never crash, grant /ui only for a known token or a live
// session cookie sent from one of the broker's own origins, start a session only for a known
// token (and never for a login another site started), and no answer or logged text carries
// the token or the cookie. In the input, "@T" stands for alice's token and "@C" for her live
// session cookie, so the fuzzer can send real credentials in any place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "broker/detail/access.hpp"
#include "broker/detail/http.hpp"
#include "broker/detail/secrets.hpp"

namespace {

using namespace nolva::broker::detail;

const std::string kToken(64, 'a');

Accounts accounts() {
  Accounts a;
  a.add_ui_token({"ui_alice", "alice", sha256_hex(kToken), "2026-01-01T00:00:00Z"});
  return a;
}

std::string replaced(std::string_view text, std::string_view cookie) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' && i + 1 < text.size() && (text[i + 1] == 'T' || text[i + 1] == 'C')) {
      out += text[i + 1] == 'T' ? kToken : std::string(cookie);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void check(bool promise) {
  if (!promise) std::abort();
}

bool holds(std::string_view text, std::string_view secret) { return text.find(secret) != std::string_view::npos; }

// What the server would show of an answer and of its log line.
std::string shown(const Answer& answer, bool with_cookie) {
  std::string out = answer.body;
  for (const auto& [field, value] : answer.headers)
    if (with_cookie || field != http::field::set_cookie) out += value;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto now = SystemTime(std::chrono::seconds(1'800'000'000));
  for (bool tls : {false, true}) {
    auto made = Access::make(AccessSettings{tls, "127.0.0.1:8787", true, 8787, std::nullopt});
    if (!made) std::abort();
    Access access = std::move(*made);
    Accounts users = accounts();
    Request direct{http::verb::get, "/login?token=" + kToken, 11};
    direct.set(http::field::host, "127.0.0.1:8787");
    auto first = access.login(direct, "127.0.0.1", users, now);
    std::string set_cookie;
    for (const auto& [field, value] : first.answer.headers)
      if (field == http::field::set_cookie) set_cookie = value;
    std::string cookie = set_cookie.substr(set_cookie.find('=') + 1, 64);
    check(cookie.size() == 64);

    std::string text = replaced(std::string_view(reinterpret_cast<const char*>(data), size), cookie);
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.header_limit(16 * 1024);
    parser.body_limit(16 * 1024);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    if (ec || !parser.is_done()) {
      if (!ec) parser.put_eof(ec);
      if (ec || !parser.is_done()) return 0;
    }
    Request request = parser.release();

    // /ui: a grant rests on the exact token, or on the live cookie under its name with one of
    // our origins and host names.
    auto verdict = access.authorize_ui(request, users, now);
    if (std::holds_alternative<UiGrant>(verdict)) {
      check(std::get<UiGrant>(verdict).user_id == "alice");
      auto authorization = request.find(http::field::authorization);
      if (authorization != request.end()) {
        std::string_view value = authorization->value();
        check(value.size() == 7 + kToken.size() && value.substr(7) == kToken);
      } else {
        bool carried = false;
        for (auto it = request.find(http::field::cookie); it != request.end() && it->name() == http::field::cookie; ++it)
          if (auto value = cookie_value(it->value(), access.cookie_name()); value == cookie) carried = true;
        check(carried);
        auto origin = request.find(http::field::origin);
        check(origin != request.end() && access.origin_allowed(origin->value()));
      }
      check(access.host_allowed(request));
    } else {
      const auto& refusal = std::get<AccessRefusal>(verdict);
      check(!holds(refusal.why, kToken) && !holds(refusal.why, cookie));
    }

    // /login: a session only for the token, never when another site sent the browser.
    std::size_t before = access.sessions().size();
    Outcome login = access.login(request, "127.0.0.1", users, now);
    if (login.event == "login") {
      // The token as the query carries it once decoded: a client may percent-encode it.
      auto query = query_parameters(request.target());
      auto token = query.find("token");
      check(token != query.end() && token->second == kToken && request.method() != http::verb::post);
      check(!access.from_another_site(request));
      check(access.sessions().size() == before + 1);
    } else {
      check(access.sessions().size() == before);
    }
    for (const Outcome* out : {&login}) {
      check(!holds(shown(out->answer, true), kToken));
      check(!holds(shown(out->answer, true), cookie));
      std::string logged = out->event + out->user_id + out->token_id + (out->refused ? out->refused->reason : "");
      check(!holds(logged, kToken) && !holds(logged, cookie));
    }

    // /logout: only from our own page; whatever it answers shows no secret.
    Outcome logout = access.logout(request, now);
    check(!holds(shown(logout.answer, true), kToken) && !holds(shown(logout.answer, true), cookie));
    if (logout.sessions_changed) check(access.from_own_page(request) && access.host_allowed(request));
    if (auto refused = access.check_host(request)) check(refused->reason == "bad_host");
  }
  return 0;
}
