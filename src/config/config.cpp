#include "config/config.hpp"

#include <array>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "config/detail/files.hpp"
#include "config/detail/records.hpp"
#include "platform/field_codec.hpp"
#include "platform/json_reader_text.hpp"
#include "platform/strict_json.hpp"
#include "platform/utf8_text.hpp"
#include "platform/whole_file.hpp"

namespace nolva::platform::field_codec {

using config::Credentials;
using config::Environment;
using config::LogLevel;
using config::Settings;

template <>
struct EnumTable<Environment> {
  static constexpr std::string_view name = "enum Environment";
  static constexpr std::array<std::string_view, 2> names = {"development", "production"};
};

template <>
struct EnumTable<LogLevel> {
  static constexpr std::string_view name = "enum LogLevel";
  static constexpr std::array<std::string_view, 5> names = {"trace", "debug", "info", "warn",
                                                            "error"};
};

// Keys in the order written. Texts must be UTF-8 to be written: a file the next read refuses
// is never written.
template <>
struct Record<Settings> {
  using T = Settings;
  static constexpr std::string_view name = "struct Settings";
  static constexpr auto fields = std::tuple{
      null_if_none<Utf8Text>("backendUrl", &T::backend_url),
      null_if_none<Utf8Text>("brokerUrl", &T::broker_url),
      required("environment", &T::environment),
      required("logLevel", &T::log_level),
      null_if_none<Utf8Text>("machineDisplayName", &T::machine_display_name),
      null_if_none("localSocketPath", &T::local_socket_path),
      required("registeredWorkspaceRoots", &T::registered_workspace_roots),
  };
};

template <>
struct Record<Credentials> {
  using T = Credentials;
  static constexpr std::string_view name = "struct Credentials";
  static constexpr auto fields = std::tuple{
      required<Utf8Text>("machineId", &T::machine_id),
      null_if_none<Utf8Text>("userId", &T::user_id),
      null_if_none<Utf8Text>("userEmail", &T::user_email),
      required<Utf8Text>("credential", &T::credential),
  };
};

}  // namespace nolva::platform::field_codec

namespace nolva::config {

namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) { return platform::decode_utf8_lossy(path.native()); }

ConfigError access_error(const fs::path& path, std::string detail) {
  return ConfigError{ConfigError::Kind::Access, path, std::move(detail)};
}
ConfigError parse_error(const fs::path& path, std::string detail) {
  return ConfigError{ConfigError::Kind::Parse, path, std::move(detail)};
}

// The file as UTF-8 text, or none when it does not exist.
Result<std::optional<std::string>, ConfigError> read_text(const fs::path& path) {
  auto content = platform::read_whole_file_if_exists(path);
  if (!content) return access_error(path, content.error().code.message());
  if (*content && platform::check_utf8(**content)) {
    return access_error(path, "stream did not contain valid UTF-8");
  }
  return std::move(*content);
}

}  // namespace

namespace detail {

namespace codec = platform::field_codec;

// Settings files are the user's own, shown to the user alone: their values are shown whole,
// and the first wrong key of the document is the one reported.
template <class T>
Result<T, std::string> decode_file(const boost::json::value& value) {
  codec::Reading reading;
  reading.shown = platform::ShownText::whole;
  reading.order = codec::FieldOrder::document;
  T record{};
  if (!codec::Codec<T>::read(value, record, reading))
    return Result<T, std::string>(boost::system::in_place_error, std::move(reading.error));
  return record;
}

Result<Settings, std::string> decode_settings(std::string_view text) {
  using Out = Result<Settings, std::string>;
  auto value = platform::parse_strict(text);
  if (!value) return Out(boost::system::in_place_error, value.error().message);
  return decode_file<Settings>(*value);
}

Result<Credentials, std::string> decode_credentials(std::string_view text) {
  using Out = Result<Credentials, std::string>;
  auto value = platform::parse_strict(text);
  if (!value) return Out(boost::system::in_place_error, value.error().message);
  // The file holds the secret and a refusal is printed: a file that is one bare string (the
  // credential pasted alone) is named by its type, never quoted. Inside the object every
  // member is a string, so no other error can show a value.
  if (value->is_string())
    return Out(boost::system::in_place_error,
               platform::invalid_type_unshown("string", "struct Credentials"));
  return decode_file<Credentials>(*value);
}

// Indented as a person would write it: a key per line, an array element per line.
constexpr codec::FileLayout kLayout{true, true, ": ", ", "};

template <class T>
Result<std::string, std::string> encode_file(const T& record, std::size_t reserve) {
  std::string text;
  text.reserve(reserve);
  std::string error;
  if (!codec::write_file(text, record, kLayout, error))
    return Result<std::string, std::string>(boost::system::in_place_error, std::move(error));
  return Result<std::string, std::string>(boost::system::in_place_value, std::move(text));
}

}  // namespace detail

std::string ConfigError::message() const {
  switch (kind) {
    case Kind::HomeUnavailable: return "home directory is not available";
    case Kind::Access: return "failed to access " + shown(path) + ": " + detail;
    case Kind::Parse: return "failed to parse " + shown(path) + ": " + detail;
  }
  return detail;
}

Result<fs::path, ConfigError> default_config_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return ConfigError{ConfigError::Kind::HomeUnavailable, {}, {}};
  return fs::path(home) / ".config" / "nolva";
}

Result<NolvaPaths, ConfigError> NolvaPaths::from_default_config_dir() {
  auto dir = default_config_dir();
  if (!dir) return dir.error();
  return NolvaPaths(std::move(*dir));
}

Result<Settings, ConfigError> NolvaPaths::read_settings() const {
  fs::path path = settings_path();
  auto text = read_text(path);
  if (!text) return text.error();
  if (!*text) return Settings{};
  auto settings = detail::decode_settings(**text);
  if (!settings) return parse_error(path, settings.error());
  return std::move(*settings);
}

Result<std::optional<Credentials>, ConfigError> NolvaPaths::read_credentials() const {
  fs::path path = credentials_path();
  auto text = read_text(path);
  if (!text) return text.error();
  if (!*text) return std::optional<Credentials>{};
  auto credentials = detail::decode_credentials(**text);
  if (!credentials) return parse_error(path, credentials.error());
  return std::optional<Credentials>(std::move(*credentials));
}

Result<std::string, ConfigError> settings_json_text(const Settings& settings,
                                                    const fs::path& settings_path) {
  auto text = detail::encode_file(settings, 128);
  if (!text) return parse_error(settings_path, text.error());
  return std::move(*text);
}

Result<void, ConfigError> NolvaPaths::write_settings(const Settings& settings) const {
  fs::path path = settings_path();
  // Refuse an unwritable record before touching the disk at all.
  auto text = settings_json_text(settings, path);
  if (!text) return text.error();

  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return access_error(parent, ec.message());
  }
  if (auto r = detail::replace_file_atomically(path, *text); !r) {
    return access_error(path, r.error().message());
  }
  return {};
}

Result<void, ConfigError> NolvaPaths::write_credentials(const Credentials& credentials) const {
  fs::path path = credentials_path();
  auto text = detail::encode_file(credentials, 256);
  if (!text) return parse_error(path, text.error());
  return write_private_file(path, *text, 0600);
}

Result<void, ConfigError> write_private_file(const fs::path& path, std::string_view bytes,
                                             unsigned mode) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return access_error(parent, ec.message());
  }
  if (auto r = detail::replace_file_atomically(path, bytes, mode); !r) {
    return access_error(path, r.error().message());
  }
  return {};
}

}  // namespace nolva::config
