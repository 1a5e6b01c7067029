#include "broker/detail/presence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "platform/log_line.hpp"
#include "platform/strict_json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/whole_file.hpp"
#include "protocol/protocol.hpp"

namespace nolva::broker::detail {

// The reader and the writer of the file's two fields, side by side. (The field-table codec
// the protocol uses is internal to it; this moves onto it once it is shared.)
std::string encode_presence(const PresenceFile& presence) {
  std::string text = "{\"pid\":" + std::to_string(presence.pid) + ",\"online\":[";
  for (std::size_t i = 0; i < presence.online.size(); ++i) {
    if (i) text += ',';
    protocol::append_json_string(text, presence.online[i]);
  }
  text += "]}\n";
  return text;
}

Result<PresenceFile, std::string> decode_presence(std::string_view text) {
  auto parsed = platform::parse_strict(text);
  if (!parsed) return parsed.error().message;
  if (!parsed->is_object()) return std::string("not a JSON object");
  const auto& root = parsed->get_object();
  PresenceFile presence;
  const auto* pid = root.if_contains("pid");
  if (!pid || !pid->is_int64() || pid->get_int64() <= 1 || pid->get_int64() > INT32_MAX)
    return std::string("no broker pid");
  presence.pid = static_cast<std::int32_t>(pid->get_int64());
  const auto* online = root.if_contains("online");
  if (!online || !online->is_array()) return std::string("no list of online machines");
  for (const auto& item : online->get_array()) {
    if (!item.is_string()) return std::string("a machine id that is not a string");
    presence.online.emplace_back(item.get_string());
  }
  return presence;
}

Result<PresenceFile, std::string> read_presence(const std::filesystem::path& state_dir) {
  std::filesystem::path path = presence_path(state_dir);
  auto text = platform::read_whole_file(path);
  if (!text) return text.error().message();
  auto presence = decode_presence(*text);
  if (!presence) return "cannot parse " + path.string() + ": " + presence.error();
  return presence;
}

bool write_presence(const std::filesystem::path& state_dir, const PresenceFile& presence) {
  std::filesystem::path path = presence_path(state_dir);
  std::filesystem::path temp = state_dir / ".presence.json.tmp";
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  platform::write_all_ignoring_errors(fd.get(), encode_presence(presence));
  fd.reset();
  return ::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace nolva::broker::detail
