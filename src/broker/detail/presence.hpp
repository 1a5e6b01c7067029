#pragma once

// presence.json: the serving broker's pid and the machines it has online, for the commands
// (`list` shows who is online, a change signals the pid). A hint, not state: written without
// fsync, at most once a second, and read by the commands through read_presence alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace nolva::broker::detail {

struct PresenceFile {
  std::int32_t pid = 0;
  std::vector<std::string> online;  // machine ids, sorted
  bool operator==(const PresenceFile&) const = default;
};

inline std::filesystem::path presence_path(const std::filesystem::path& state_dir) {
  return state_dir / "presence.json";
}

/// The file's text: one compact JSON object and a newline.
std::string encode_presence(const PresenceFile& presence);
/// Strict: a missing or mistyped field, or a pid that cannot be a broker's, is an error.
Result<PresenceFile, std::string> decode_presence(std::string_view text);
/// The folder's presence file; the error is what a command prints ("cannot parse <path>: ...").
Result<PresenceFile, std::string> read_presence(const std::filesystem::path& state_dir);
/// Written through a temporary file and a rename, so a reader never sees half of it; false
/// when it could not be.
bool write_presence(const std::filesystem::path& state_dir, const PresenceFile& presence);

/// When presence may be written: at once when the last write is a second old or more,
/// otherwise a second after it, so a reconnect storm costs one write a second.
class PresencePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);
  Clock::time_point due(Clock::time_point now) const {
    return written_ && now < *written_ + kInterval ? *written_ + kInterval : now;
  }
  void wrote(Clock::time_point now) { written_ = now; }

 private:
  std::optional<Clock::time_point> written_;
};

}  // namespace nolva::broker::detail
