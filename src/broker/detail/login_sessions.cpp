#include "broker/detail/login_sessions.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "broker/detail/secrets.hpp"
#include "platform/field_codec.hpp"
#include "platform/strict_json.hpp"

namespace nolva::broker::detail {
namespace {

namespace codec = platform::field_codec;
namespace json = boost::json;

constexpr std::string_view kUnknownVersion = "unknown version";
constexpr std::string_view kNoSessions = "no `sessions` array";
constexpr std::string_view kNotAnObject = "a session is not an object";
constexpr std::string_view kIncomplete = "a session lacks sha256, userId, tokenId, created or expires";

bool is_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Unix seconds: a JSON integer within the signed 64-bit range.
struct UnixSeconds {
  static void write(std::string& out, long long v) { out += std::to_string(v); }
  static bool read(const json::value& j, long long& v, codec::Reading& reading) {
    const std::int64_t* i = j.if_int64();
    if (!i) return reading.invalid_type(j, "i64");
    v = *i;
    return true;
  }
};

// The one version this program writes; any other is refused.
struct VersionOne {
  static void write(std::string& out, int) { out += '1'; }
  static bool read(const json::value& j, int& v, codec::Reading& reading) {
    const std::int64_t* i = j.if_int64();
    if (!i || *i != 1) return reading.fail(kUnknownVersion);
    v = 1;
    return true;
  }
};

struct SessionsFile {
  int version = 1;
  std::vector<LoginSession> sessions;
};

// The sessions of the file, each whole and with a well-formed digest.
struct SessionList {
  static bool read(const json::value& j, std::vector<LoginSession>& out, codec::Reading& reading) {
    const json::array* items = j.if_array();
    if (!items) return reading.fail(kNoSessions);
    out.clear();
    out.reserve(items->size());
    for (const json::value& item : *items) {
      const json::object* object = item.if_object();
      if (!object) return reading.fail(kNotAnObject);
      LoginSession& session = out.emplace_back();
      if (!codec::read_fields(*object, session, reading) || !is_digest(session.cookie_sha256))
        return reading.fail(kIncomplete);
    }
    return true;
  }
  static void write(std::string& out, const std::vector<LoginSession>& v) {
    codec::Codec<std::vector<LoginSession>>::write(out, v);
  }
};

}  // namespace
}  // namespace nolva::broker::detail

namespace nolva::platform::field_codec {

using broker::detail::LoginSession;

template <>
struct Record<LoginSession> {
  static constexpr std::string_view name = "a session";
  static constexpr auto fields = std::make_tuple(
      required("sha256", &LoginSession::cookie_sha256), required("userId", &LoginSession::user_id),
      required("tokenId", &LoginSession::token_id),
      required<broker::detail::UnixSeconds>("created", &LoginSession::created),
      required<broker::detail::UnixSeconds>("expires", &LoginSession::expires));
};

template <>
struct Record<broker::detail::SessionsFile> {
  using File = broker::detail::SessionsFile;
  static constexpr auto fields =
      std::make_tuple(required<broker::detail::VersionOne>("v", &File::version),
                      required<broker::detail::SessionList>("sessions", &File::sessions));
};

}  // namespace nolva::platform::field_codec

namespace nolva::broker::detail {
namespace {

// Compact, a session per line.
constexpr codec::FileLayout kLayout{false, false, ":", ","};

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

bool LoginSessions::insert(LoginSession session, long long now) {
  if (now >= session.expires || !is_digest(session.cookie_sha256)) return false;
  if (session.expires > now + limits_.lifetime.count()) session.expires = now + limits_.lifetime.count();
  by_digest_.erase(session.cookie_sha256);
  while (count_for_token(session.token_id) >= limits_.per_token && limits_.per_token > 0) evict_oldest(session.token_id);
  while (by_digest_.size() >= limits_.total && limits_.total > 0) evict_oldest({});
  session.order = next_order_++;
  std::string key = session.cookie_sha256;
  by_digest_.insert_or_assign(std::move(key), std::move(session));
  return true;
}

bool LoginSessions::end_digest(std::string_view cookie_sha256) {
  auto it = by_digest_.find(cookie_sha256);
  if (it == by_digest_.end()) return false;
  by_digest_.erase(it);
  return true;
}

std::string encode_login_session(const LoginSession& session) {
  return codec::write_record_line(session, kLayout);
}

std::optional<LoginSession> decode_login_session(std::string_view text) {
  auto session = codec::read_record_text<LoginSession>(text);
  if (!session || !is_digest(session->cookie_sha256)) return std::nullopt;
  return session;
}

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
  SessionsFile file;
  file.sessions.reserve(by_digest_.size());
  for (const auto& [digest, session] : by_digest_) file.sessions.push_back(session);
  std::sort(file.sessions.begin(), file.sessions.end(),
            [](const auto& a, const auto& b) { return a.order < b.order; });
  return codec::write_file(file, kLayout);
}

Result<LoginSessions, std::string> LoginSessions::decode(std::string_view text, LoginLimits limits,
                                                         long long now) {
  using Out = Result<LoginSessions, std::string>;
  auto fail = [](std::string why) { return Out(boost::system::in_place_error, std::move(why)); };
  auto parsed = platform::parse_strict(text);
  if (!parsed) return fail(parsed.error().message);
  const json::object* root = parsed->if_object();
  if (!root) return fail("not a JSON object");
  SessionsFile file;
  codec::Reading reading;
  if (!codec::read_fields(*root, file, reading)) {
    std::string_view key = reading.failed_key;
    if (!root->contains(key)) return fail(std::string(key == "v" ? kUnknownVersion : kNoSessions));
    return fail(std::move(reading.error));
  }
  std::vector<LoginSession>& read = file.sessions;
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
