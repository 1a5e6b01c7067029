#include "broker/detail/presence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "platform/field_codec.hpp"
#include "platform/log_line.hpp"
#include "platform/strict_json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/whole_file.hpp"

namespace nolva::broker::detail {
namespace {

namespace codec = platform::field_codec;
namespace json = boost::json;

constexpr std::string_view kNoPid = "no broker pid";
constexpr std::string_view kNoList = "no list of online machines";
constexpr std::string_view kNotAString = "a machine id that is not a string";

// A pid a broker can have: not init's, and one a pid_t holds, so that a command signals the
// broker and never another process.
struct BrokerPid {
  static void write(std::string& out, std::int32_t v) { codec::Codec<std::int32_t>::write(out, v); }
  static bool read(const json::value& j, std::int32_t& v, codec::Reading& reading) {
    if (!codec::Codec<std::int32_t>::read(j, v, reading) || v <= 1) return reading.fail(kNoPid);
    return true;
  }
};

struct MachineIds {
  using Strings = codec::Codec<std::vector<std::string>>;
  static void write(std::string& out, const std::vector<std::string>& v) { Strings::write(out, v); }
  static bool read(const json::value& j, std::vector<std::string>& v, codec::Reading& reading) {
    if (!j.is_array()) return reading.fail(kNoList);
    if (!Strings::read(j, v, reading)) return reading.fail(kNotAString);
    return true;
  }
};

}  // namespace
}  // namespace nolva::broker::detail

namespace nolva::platform::field_codec {

template <>
struct Record<broker::detail::PresenceFile> {
  using File = broker::detail::PresenceFile;
  static constexpr auto fields =
      std::make_tuple(required<broker::detail::BrokerPid>("pid", &File::pid),
                      required<broker::detail::MachineIds>("online", &File::online));
};

}  // namespace nolva::platform::field_codec

namespace nolva::broker::detail {
namespace {

// Compact, on one line.
constexpr codec::FileLayout kLayout{false, false, ":", ","};

}  // namespace

std::string encode_presence(const PresenceFile& presence) {
  return codec::write_file(presence, kLayout);
}

Result<PresenceFile, std::string> decode_presence(std::string_view text) {
  auto parsed = platform::parse_strict(text);
  if (!parsed) return parsed.error().message;
  const json::object* root = parsed->if_object();
  if (!root) return std::string("not a JSON object");
  PresenceFile presence;
  codec::Reading reading;
  if (!codec::read_fields(*root, presence, reading)) {
    std::string_view key = reading.failed_key;
    if (!root->contains(key)) return std::string(key == "pid" ? kNoPid : kNoList);
    return std::move(reading.error);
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
