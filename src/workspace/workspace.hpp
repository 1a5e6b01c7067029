#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/result.hpp"
#include "protocol/protocol.hpp"

namespace nolva::workspace {

/// Why a directory could not be registered; message() is what the user sees.
struct WorkspaceError {
  enum class Kind { Config, Access, NotDirectory, NotGitWorkTree, NonUtf8GitOutput };
  Kind kind = Kind::Access;
  config::ConfigError config;  // Config
  std::string path;            // the path as text
  std::string detail;          // Access: the system error's text; NotGitWorkTree: git's
                               // message (may be empty); NonUtf8GitOutput: the decoding error
  std::string bytes;           // NonUtf8GitOutput: the output that did not decode

  /// The ConfigError's own text, "failed to access {path}: {detail}",
  /// "{path} is not a directory", "{path} is not inside a git working tree[: {detail}]" or
  /// "git returned non-UTF-8 output while inspecting {path}: {detail}".
  std::string message() const;
  bool operator==(const WorkspaceError&) const = default;
};

/// "workspace_" + 16 lowercase hex digits of SipHash-1-3 (zero key) over the machine id,
/// 0xFF, the root's text, 0xFF. Stable across restarts; differs between machines.
std::string workspace_id(std::string_view machine_id, const std::filesystem::path& root);

/// The root's last normal component, or "Workspace" when there is none usable.
std::string workspace_display_name(const std::filesystem::path& root);

/// The canonical top-level directory of the git working tree that holds `path`.
Result<std::filesystem::path, WorkspaceError> git_workspace_root(const std::filesystem::path& path);

struct AddedWorkspace {
  std::filesystem::path root;
  bool added = false;  // false when the root was already registered
  bool operator==(const AddedWorkspace&) const = default;
};

/// Registers the working tree holding `path` in settings.json. The read-modify-write holds
/// an exclusive flock on settings.json.lock beside it, so two daemons adding at once cannot
/// lose each other's root. settings.json is left untouched on every failure before the write
/// and when the root is already registered.
Result<AddedWorkspace, WorkspaceError> add_workspace(const config::NolvaPaths& paths,
                                                     const std::filesystem::path& path);

/// The full workspace.state.updated envelope of one workspace. Git trouble shows as a null
/// gitStatus and no changed files; never fails.
protocol::Envelope workspace_snapshot_envelope(std::string_view machine_id,
                                               const std::filesystem::path& root,
                                               std::vector<protocol::AssistantThread> threads);

}  // namespace nolva::workspace
