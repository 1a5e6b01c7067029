#include "config/config.hpp"

#include <cstdlib>
#include <tuple>

#include "config/detail/codec.hpp"
#include "config/detail/files.hpp"
#include "config/detail/records.hpp"
#include "platform/json_reader_text.hpp"
#include "platform/strict_json.hpp"
#include "platform/utf8_text.hpp"
#include "platform/whole_file.hpp"

namespace nolva::config {
namespace detail {

constexpr EnumTable<Environment, 2> kEnvironments{
    "enum Environment",
    {Environment::Development, Environment::Production},
    {"development", "production"}};

constexpr EnumTable<LogLevel, 5> kLogLevels{
    "enum LogLevel",
    {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error},
    {"trace", "debug", "info", "warn", "error"}};

template <>
struct Codec<Environment> {
  static Step decode(const json::value& v, Environment& out) {
    return kEnvironments.decode(v, out);
  }
  static Step encode(std::string& out, Environment e, int) { return kEnvironments.encode(out, e); }
};

template <>
struct Codec<LogLevel> {
  static Step decode(const json::value& v, LogLevel& out) { return kLogLevels.decode(v, out); }
  static Step encode(std::string& out, LogLevel e, int) { return kLogLevels.encode(out, e); }
};

// Declaration order is the order written.
constexpr auto kSettingsFields = std::make_tuple(
    null_if_none("backendUrl", &Settings::backend_url),
    null_if_none("brokerUrl", &Settings::broker_url),
    required("environment", &Settings::environment),
    required("logLevel", &Settings::log_level),
    null_if_none("machineDisplayName", &Settings::machine_display_name),
    null_if_none("localSocketPath", &Settings::local_socket_path),
    required("registeredWorkspaceRoots", &Settings::registered_workspace_roots));

constexpr auto kCredentialsFields = std::make_tuple(
    required("machineId", &Credentials::machine_id),
    null_if_none("userId", &Credentials::user_id),
    null_if_none("userEmail", &Credentials::user_email),
    required("credential", &Credentials::credential));

}  // namespace detail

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

Result<Settings, std::string> decode_settings(std::string_view text) {
  using Out = Result<Settings, std::string>;
  auto value = platform::parse_strict(text);
  if (!value) return Out(boost::system::in_place_error, value.error().message);
  return decode_record(*value, "struct Settings", kSettingsFields);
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
  return decode_record(*value, "struct Credentials", kCredentialsFields);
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
  if (!settings) return parse_error(path, std::move(settings.error()));
  return std::move(*settings);
}

Result<std::optional<Credentials>, ConfigError> NolvaPaths::read_credentials() const {
  fs::path path = credentials_path();
  auto text = read_text(path);
  if (!text) return text.error();
  if (!*text) return std::optional<Credentials>{};
  auto credentials = detail::decode_credentials(**text);
  if (!credentials) return parse_error(path, std::move(credentials.error()));
  return std::optional<Credentials>(std::move(*credentials));
}

Result<std::string, ConfigError> settings_json_text(const Settings& settings,
                                                    const fs::path& settings_path) {
  std::string text;
  text.reserve(128);
  if (auto r = detail::encode_record(text, settings, detail::kSettingsFields); !r) {
    return parse_error(settings_path, r.error());
  }
  text += '\n';
  return text;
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
  std::string text;
  text.reserve(256);
  if (auto r = detail::encode_record(text, credentials, detail::kCredentialsFields); !r) {
    return parse_error(path, r.error());
  }
  text += '\n';
  return write_private_file(path, text, 0600);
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
