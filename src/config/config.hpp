#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace nolva::config {

enum class Environment { Development, Production };
enum class LogLevel { Trace, Debug, Info, Warn, Error };

/// The content of settings.json. Only `broker_url` and `registered_workspace_roots` are used
/// by the daemon; the rest is carried so that a rewrite keeps it.
struct Settings {
  std::optional<std::string> backend_url;
  std::optional<std::string> broker_url;
  Environment environment = Environment::Development;
  LogLevel log_level = LogLevel::Info;
  std::optional<std::string> machine_display_name;
  std::optional<std::filesystem::path> local_socket_path;
  std::vector<std::filesystem::path> registered_workspace_roots;

  bool operator==(const Settings&) const = default;
};

/// The content of credentials.json. The daemon never writes it and never prints `credential`.
struct Credentials {
  std::string machine_id;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
  std::string credential;

  bool operator==(const Credentials&) const = default;
};

struct ConfigError {
  enum class Kind { HomeUnavailable, Access, Parse };
  Kind kind = Kind::HomeUnavailable;
  std::filesystem::path path;  // Access and Parse
  std::string detail;          // the system error's text, or the JSON error's text

  /// "home directory is not available", "failed to access {path}: {detail}" or
  /// "failed to parse {path}: {detail}".
  std::string message() const;
  bool operator==(const ConfigError&) const = default;
};

/// $HOME/.config/nolva; HOME unset gives HomeUnavailable, HOME empty gives ".config/nolva".
Result<std::filesystem::path, ConfigError> default_config_dir();

/// Where the two configuration files live.
class NolvaPaths {
 public:
  explicit NolvaPaths(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {}
  static Result<NolvaPaths, ConfigError> from_default_config_dir();

  const std::filesystem::path& config_dir() const { return config_dir_; }
  std::filesystem::path settings_path() const { return config_dir_ / "settings.json"; }
  std::filesystem::path credentials_path() const { return config_dir_ / "credentials.json"; }

  /// The defaults when settings.json does not exist; nothing is written then.
  Result<Settings, ConfigError> read_settings() const;
  /// Writes the indented form through a temporary file renamed over the target, so a crash
  /// or a full disk never leaves a truncated settings.json; keeps the old file's mode.
  Result<void, ConfigError> write_settings(const Settings& settings) const;
  /// Writes credentials.json (indented, keys in declaration order) atomically with mode 0600,
  /// creating the folder when missing.
  Result<void, ConfigError> write_credentials(const Credentials& credentials) const;
  /// Absent when credentials.json does not exist.
  Result<std::optional<Credentials>, ConfigError> read_credentials() const;

 private:
  std::filesystem::path config_dir_;
};

/// The exact text write_settings puts in settings.json (final newline included), or the
/// Parse error for a path that is not valid UTF-8.
Result<std::string, ConfigError> settings_json_text(const Settings& settings,
                                                    const std::filesystem::path& settings_path);

/// Replaces `path` with `bytes` atomically (temporary file, fsync, rename) with exactly
/// `mode`; for other programs' private files (the broker's state) written the same way.
Result<void, ConfigError> write_private_file(const std::filesystem::path& path,
                                             std::string_view bytes, unsigned mode = 0600);

/// Takes the advisory lock that guards a read-modify-write of settings.json, waiting while
/// another process holds it. settings.json itself is replaced by rename, so the lock lives on
/// settings.json.lock beside it (made 0600, the folder created when missing). Best effort:
/// where it cannot be taken (a read-only folder, a file system without flock) the returned
/// descriptor is empty and the caller goes on as it would without a lock, rather than fail.
platform::UniqueFd lock_settings(const NolvaPaths& paths);

}  // namespace nolva::config
