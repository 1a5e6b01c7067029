#include "broker/detail/login_sessions.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "broker/detail/secrets.hpp"
#include "platform/escape.hpp"
#include "platform/strict_json.hpp"

namespace nolva::broker::detail {
namespace {

namespace json = boost::json;

bool is_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::size_t LoginSessions::add(std::string_view cookie, std::string user_id, std::string token_id,
                               long long now) {
  std::size_t dropped = sweep(now);
  while (count_for_token(token_id) >= limits_.per_token && limits_.per_token > 0) {
    evict_oldest(token_id);
    ++dropped;
  }
  while (by_digest_.size() >= limits_.total && limits_.total > 0) {
    evict_oldest({});
    ++dropped;
  }
  LoginSession session{sha256_hex(cookie), std::move(user_id), std::move(token_id), now,
                       now + limits_.lifetime.count(), next_order_++};
  std::string key = session.cookie_sha256;
  by_digest_.insert_or_assign(std::move(key), std::move(session));
  return dropped;
}

const LoginSession* LoginSessions::find(std::string_view cookie, long long now) const {
  // The digest of a 256-bit secret: looking it up leaks nothing about the secret.
  auto it = by_digest_.find(sha256_hex(cookie));
  if (it == by_digest_.end() || now >= it->second.expires) return nullptr;
  return &it->second;
}

bool LoginSessions::end(std::string_view cookie) { return by_digest_.erase(sha256_hex(cookie)) > 0; }

std::size_t LoginSessions::sweep(long long now) {
  return std::erase_if(by_digest_, [now](const auto& entry) { return now >= entry.second.expires; });
}

std::size_t LoginSessions::keep_valid(const Accounts& accounts) {
  return std::erase_if(by_digest_, [&](const auto& entry) {
    const UiTokenRecord* token = accounts.token(entry.second.token_id);
    return !token || token->user_id != entry.second.user_id;
  });
}

std::size_t LoginSessions::count_for_token(std::string_view token_id) const {
  return static_cast<std::size_t>(std::count_if(by_digest_.begin(), by_digest_.end(), [&](const auto& entry) {
    return entry.second.token_id == token_id;
  }));
}

void LoginSessions::evict_oldest(std::string_view token_id) {
  auto oldest = by_digest_.end();
  for (auto it = by_digest_.begin(); it != by_digest_.end(); ++it) {
    if (!token_id.empty() && it->second.token_id != token_id) continue;
    if (oldest == by_digest_.end() || it->second.order < oldest->second.order) oldest = it;
  }
  if (oldest != by_digest_.end()) by_digest_.erase(oldest);
}

std::string LoginSessions::encode() const {
  std::vector<const LoginSession*> ordered;
  ordered.reserve(by_digest_.size());
  for (const auto& [digest, session] : by_digest_) ordered.push_back(&session);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->order < b->order; });
  std::string out = "{\"v\":1,\"sessions\":[";
  bool first = true;
  for (const LoginSession* s : ordered) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"sha256\":";
    platform::append_json_string(out, s->cookie_sha256);
    out += ",\"userId\":";
    platform::append_json_string(out, s->user_id);
    out += ",\"tokenId\":";
    platform::append_json_string(out, s->token_id);
    out += ",\"created\":" + std::to_string(s->created) + ",\"expires\":" + std::to_string(s->expires) + "}";
  }
  out += first ? "]}\n" : "\n]}\n";
  return out;
}

Result<LoginSessions, std::string> LoginSessions::decode(std::string_view text, LoginLimits limits,
                                                         long long now) {
  using Out = Result<LoginSessions, std::string>;
  auto fail = [](std::string why) { return Out(boost::system::in_place_error, std::move(why)); };
  auto parsed = platform::parse_strict(text);
  if (!parsed) return fail(parsed.error().message);
  const json::object* root = parsed->if_object();
  if (!root) return fail("not a JSON object");
  auto version = root->find("v");
  if (version == root->end() || !version->value().is_int64() || version->value().get_int64() != 1)
    return fail("unknown version");
  auto list = root->find("sessions");
  if (list == root->end() || !list->value().is_array()) return fail("no `sessions` array");
  std::vector<LoginSession> read;
  for (const json::value& item : list->value().get_array()) {
    const json::object* o = item.if_object();
    if (!o) return fail("a session is not an object");
    auto text_of = [&](std::string_view key) -> const json::string* {
      auto it = o->find(key);
      return it == o->end() ? nullptr : it->value().if_string();
    };
    auto number_of = [&](std::string_view key) -> std::optional<long long> {
      auto it = o->find(key);
      if (it == o->end() || !it->value().is_int64()) return std::nullopt;
      return it->value().get_int64();
    };
    const json::string* digest = text_of("sha256");
    const json::string* user = text_of("userId");
    const json::string* token = text_of("tokenId");
    auto created = number_of("created");
    auto expires = number_of("expires");
    if (!digest || !is_digest(*digest) || !user || !token || !created || !expires)
      return fail("a session lacks sha256, userId, tokenId, created or expires");
    read.push_back(LoginSession{std::string(*digest), std::string(*user), std::string(*token), *created, *expires, 0});
  }
  // Oldest first, as written; the caps keep the newest.
  std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.created < b.created; });
  LoginSessions sessions(limits);
  for (auto& s : read) {
    if (now >= s.expires) continue;
    if (s.expires > now + limits.lifetime.count()) s.expires = now + limits.lifetime.count();
    while (sessions.count_for_token(s.token_id) >= limits.per_token && limits.per_token > 0)
      sessions.evict_oldest(s.token_id);
    while (sessions.size() >= limits.total && limits.total > 0) sessions.evict_oldest({});
    s.order = sessions.next_order_++;
    std::string key = s.cookie_sha256;
    sessions.by_digest_.insert_or_assign(std::move(key), std::move(s));
  }
  return Out(boost::system::in_place_value, std::move(sessions));
}

}  // namespace nolva::broker::detail
