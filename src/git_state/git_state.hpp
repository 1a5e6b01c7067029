#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"
#include "protocol/limits.hpp"
#include "protocol/records.hpp"

namespace nolva::git_state {

/// The most either reader returns; a longer source is cut and marked truncated.
inline constexpr std::size_t kTextLimit = 262144;

/// The most paths a file list holds; a longer list is cut and marked truncated.
inline constexpr std::size_t kFileListLimit = 100000;
/// The most a file list's paths may take written as JSON strings: the list of a tree of long
/// names must still fit what the broker queues for the console that asked, with room for the
/// console's other traffic, or the broker would close that console as too slow.
inline constexpr std::size_t kFileListByteLimit = protocol::kMaxInterfaceQueueBytes / 2;

struct GitStateError {
  enum class Kind { Io, GitFailed, NonUtf8Output, UnsafePath };
  Kind kind = Kind::Io;
  std::string path;    // the path as text; for UnsafePath the text exactly as sent
  std::string detail;  // Io: the system error's text; GitFailed: git's trimmed stderr;
                       // NonUtf8Output: the decoding error
  std::string bytes;   // NonUtf8Output: the bytes that did not decode

  /// "{path}: {detail}", "{path}: git failed: {detail}", "{path}: non-UTF-8 output: {detail}"
  /// or "unsafe workspace-relative path: {path}".
  std::string message() const;
  bool operator==(const GitStateError&) const = default;
};

/// Branch, HEAD commit and changed files of one workspace, as git reports them.
struct WorkspaceGitState {
  std::vector<protocol::ChangedFile> changed_files;  // in git's order
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  bool dirty = false;  // changed_files is not empty
  bool operator==(const WorkspaceGitState&) const = default;
};

/// What the file and diff readers return: UTF-8 text of at most kTextLimit bytes.
struct TextResult {
  std::string text;
  bool truncated = false;
  bool operator==(const TextResult&) const = default;
};

/// A workspace's paths for a file finder.
struct FileList {
  std::vector<std::string> paths;  // git's order, each once
  bool truncated = false;          // more paths than the limit
  bool operator==(const FileList&) const = default;
};

/// How every git child of the daemon is started: `git -C <dir> <args...>` with the
/// inherited environment plus GIT_OPTIONAL_LOCKS=0 (a status taken while the user works in
/// the same repository must never hold index.lock and fail the user's own commit) and
/// GIT_LITERAL_PATHSPECS=1 (a path sent by a remote interface names one path, never a glob
/// or pathspec magic).
platform::SpawnOptions git_command(const std::filesystem::path& dir,
                                   std::vector<std::string> args);

/// Runs `git -C <root> <args...>` and returns its standard output unchanged. Fails with Io
/// when git cannot start and GitFailed (git's trimmed stderr) when it does not exit 0.
Result<std::string, GitStateError> git_bytes(const std::filesystem::path& root,
                                             std::vector<std::string> args);
/// git_bytes, decoded as UTF-8 (NonUtf8Output naming `root` otherwise).
Result<std::string, GitStateError> git_text(const std::filesystem::path& root,
                                            std::vector<std::string> args);

/// The entries of `git status --porcelain=v1 -z` output.
std::vector<protocol::ChangedFile> parse_porcelain_status(std::string_view bytes);

/// The paths of `git ls-files -z` output, at most `limit` of them and at most `byte_limit`
/// bytes of them written as JSON strings. An unmerged path, which git lists once per stage,
/// counts once. Paths that are not UTF-8 are shown with U+FFFD, as the changed files are.
FileList parse_file_list(std::string_view bytes, std::size_t limit = kFileListLimit,
                         std::size_t byte_limit = kFileListByteLimit);

/// Tracked and untracked-but-not-ignored paths of a workspace, relative to its root
/// (`git ls-files -co --exclude-standard -z`).
Result<FileList, GitStateError> list_workspace_files(const std::filesystem::path& root,
                                                     std::size_t limit = kFileListLimit);

/// Branch and HEAD are absent when git cannot give them; only a failing status fails.
Result<WorkspaceGitState, GitStateError> workspace_git_state(const std::filesystem::path& root);

/// A path sent by a remote interface, checked and normalised ("./src//a.c" -> "src/a.c").
/// Absolute paths, any "..", and paths with no normal component are UnsafePath.
Result<std::string, GitStateError> validate_relative_path(std::string_view path);

/// The first kTextLimit bytes of the regular file root/path (symbolic links followed).
/// Anything but a regular file is refused without blocking, so a FIFO cannot stall the loop.
Result<TextResult, GitStateError> read_workspace_file(const std::filesystem::path& root,
                                                      std::string_view path);

/// The unstaged diff (`git diff --no-ext-diff -- <path>`) of one path.
Result<TextResult, GitStateError> read_workspace_diff(const std::filesystem::path& root,
                                                      std::string_view path);

/// `bytes` cut to kTextLimit (before a split UTF-8 sequence) and checked to be UTF-8.
Result<TextResult, GitStateError> text_result(const std::filesystem::path& path,
                                              std::string_view bytes);

}  // namespace nolva::git_state
