#include "broker/detail/cluster_logins.hpp"

#include "broker/detail/cluster_accounts.hpp"
#include "platform/log_line.hpp"

namespace nolva::broker::detail {

using platform::LogLine;

void LoginBucket::gone(std::string_view digest) {
  if (auto it = published_.find(digest); it != published_.end()) published_.erase(it);
  if (auto it = unerased_.find(digest); it != unerased_.end()) unerased_.erase(it);
}

void LoginBucket::sync(const Sessions& sessions) {
  refused_ = false;
  for (const auto& [digest, session] : sessions) {
    if (published_.contains(digest)) continue;
    published_.insert(digest);
    bucket_.put(login_key(digest), encode_login_session(session),
                [this, alive = alive_, digest](std::optional<bus::BusError> error) {
                  if (!*alive) return;
                  if (error) published_.erase(digest);  // to write again
                  done(std::move(error));
                });
  }
  for (auto it = published_.begin(); it != published_.end();) {
    if (sessions.contains(*it)) {
      ++it;
      continue;
    }
    unerased_.emplace(*it, false);
    it = published_.erase(it);
  }
  for (auto& [digest, under_way] : unerased_) {
    if (under_way) continue;
    under_way = true;
    bucket_.erase(login_key(digest), [this, alive = alive_, digest](std::optional<bus::BusError> error) {
      if (!*alive) return;
      if (error) {
        if (auto it = unerased_.find(digest); it != unerased_.end()) it->second = false;
      } else {
        unerased_.erase(digest);
      }
      done(std::move(error));
    });
  }
}

void LoginBucket::done(std::optional<bus::BusError> error) {
  if (!error) {
    if (failing_) LogLine("[broker] login sessions shared again").emit();
    failing_ = false;
    return;
  }
  refused_ = true;
  if (failing_) return;
  failing_ = true;
  LogLine("[broker] login sessions not shared").kv("error", error->message()).kv("retry", "every second").emit();
}

}  // namespace nolva::broker::detail
