#include "workspace/workspace.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "git_state/git_state.hpp"
#include "platform/process.hpp"
#include "platform/siphash.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8_text.hpp"

namespace nolva::workspace {
namespace {

namespace fs = std::filesystem;
using Kind = WorkspaceError::Kind;

std::string path_text(const fs::path& path) { return platform::decode_utf8_lossy(path.native()); }

WorkspaceError access_error(const fs::path& path, int err) {
  return WorkspaceError{Kind::Access, {}, path_text(path), std::generic_category().message(err), {}};
}

// realpath(3), refusing a NUL that would silently shorten the path at the C boundary.
Result<fs::path, int> resolve(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return EINVAL;
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return errno;
  return fs::path(resolved.get());
}

// A path's components for comparing paths: no empty parts (doubled or
// trailing '/') and no "." after the first component.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view rest = text;
  if (rest.starts_with('/')) out.emplace_back("/");
  while (!rest.empty()) {
    auto end = rest.find('/');
    auto part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a.native()) == components(b.native());
}

}  // namespace

std::string WorkspaceError::message() const {
  switch (kind) {
    case Kind::Config: return config.message();
    case Kind::Access: return "failed to access " + path + ": " + detail;
    case Kind::NotDirectory: return path + " is not a directory";
    case Kind::NotGitWorkTree:
      if (detail.empty()) return path + " is not inside a git working tree";
      return path + " is not inside a git working tree: " + detail;
    case Kind::NonUtf8GitOutput:
      return "git returned non-UTF-8 output while inspecting " + path + ": " + detail;
  }
  return detail;
}

std::string workspace_id(std::string_view machine_id, const fs::path& root) {
  std::string bytes;
  std::string text = path_text(root);
  bytes.reserve(machine_id.size() + text.size() + 2);
  bytes.append(machine_id);
  bytes += '\xFF';
  bytes.append(text);
  bytes += '\xFF';
  std::uint64_t hash = platform::siphash13(0, 0, bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "workspace_";
  for (int shift = 60; shift >= 0; shift -= 4) id += kHex[(hash >> shift) & 0xf];
  return id;
}

std::string workspace_display_name(const fs::path& root) {
  auto parts = components(root.native());
  if (parts.empty()) return "Workspace";
  std::string_view last = parts.back();
  if (last == "/" || last == "." || last == ".." || last.empty() || platform::check_utf8(last))
    return "Workspace";
  return std::string(last);
}

Result<fs::path, WorkspaceError> git_workspace_root(const fs::path& path) {
  auto dir = resolve(path);
  if (!dir) return access_error(path, dir.error());
  struct stat st;
  if (::stat(dir->c_str(), &st) != 0) return access_error(*dir, errno);
  if (!S_ISDIR(st.st_mode)) return WorkspaceError{Kind::NotDirectory, {}, path_text(*dir), {}, {}};

  auto run = platform::run_captured(git_state::git_command(*dir, {"rev-parse", "--show-toplevel"}));
  if (!run) return WorkspaceError{Kind::Access, {}, path_text(*dir), run.error().message(), {}};
  if (!run->status.success()) {
    auto detail = platform::decode_utf8_lossy(run->stderr_bytes);
    return WorkspaceError{Kind::NotGitWorkTree, {}, path_text(*dir),
                          std::string(platform::trim_unicode_whitespace(detail)), {}};
  }
  if (auto err = platform::check_utf8(run->stdout_bytes))
    return WorkspaceError{Kind::NonUtf8GitOutput, {}, path_text(*dir), err->message(),
                          std::move(run->stdout_bytes)};
  std::string top(platform::trim_unicode_whitespace(run->stdout_bytes));
  if (top.empty())
    return WorkspaceError{Kind::NotGitWorkTree, {}, path_text(*dir),
                          "git did not return a workspace root", {}};
  auto root = resolve(top);
  if (!root) return access_error(top, root.error());
  return *root;
}

Result<AddedWorkspace, WorkspaceError> add_workspace(const config::NolvaPaths& paths,
                                                     const fs::path& path) {
  auto root = git_workspace_root(path);
  if (!root) return root.error();

  // Another daemon adding a workspace must not lose this root, nor this one its.
  platform::UniqueFd lock = config::lock_settings(paths);
  auto settings = paths.read_settings();
  if (!settings) return WorkspaceError{Kind::Config, settings.error(), {}, {}, {}};
  for (const auto& registered : settings->registered_workspace_roots)
    if (same_path(registered, *root)) return AddedWorkspace{*root, false};

  settings->registered_workspace_roots.push_back(*root);
  if (auto written = paths.write_settings(*settings); !written)
    return WorkspaceError{Kind::Config, written.error(), {}, {}, {}};
  return AddedWorkspace{*root, true};
}

protocol::Envelope workspace_snapshot_envelope(std::string_view machine_id, const fs::path& root,
                                               std::vector<protocol::AssistantThread> threads) {
  std::string id = workspace_id(machine_id, root);
  protocol::WorkspaceStateUpdated update;
  update.workspace_id = id;
  update.machine_id = std::string(machine_id);
  update.root_path = path_text(root);
  update.display_name = workspace_display_name(root);
  // Git trouble is shown as an unknown state, never as a failed snapshot.
  if (auto state = git_state::workspace_git_state(root)) {
    update.git_status = protocol::GitStatus{state->branch, state->head_sha, state->dirty};
    update.changed_files = std::move(state->changed_files);
  }
  update.assistant_threads = std::move(threads);
  return protocol::outbound_envelope("msg_" + id + "_snapshot", std::move(update));
}

}  // namespace nolva::workspace
