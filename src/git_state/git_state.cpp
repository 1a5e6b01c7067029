#include "git_state/git_state.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/unique_fd.hpp"
#include "platform/utf8_text.hpp"

namespace nolva::git_state {
namespace {

namespace fs = std::filesystem;
using protocol::ChangedFile;
using protocol::FileStatus;

std::string path_text(const fs::path& path) { return platform::decode_utf8_lossy(path.native()); }

GitStateError io_error(const fs::path& path, int err) {
  return GitStateError{GitStateError::Kind::Io, path_text(path),
                       std::generic_category().message(err), {}};
}

// The outcome of one git child, judged the same way for every command line.
Result<std::string, GitStateError> git_output(const fs::path& root,
                                              Result<platform::CapturedOutput, platform::ProcessError> run) {
  if (!run) return GitStateError{GitStateError::Kind::Io, path_text(root), run.error().message(), {}};
  if (!run->status.success()) {
    auto detail = platform::decode_utf8_lossy(run->stderr_bytes);
    return GitStateError{GitStateError::Kind::GitFailed, path_text(root),
                         std::string(platform::trim_unicode_whitespace(detail)), {}};
  }
  return std::move(run->stdout_bytes);
}

Result<std::string, GitStateError> as_text(const fs::path& root, std::string bytes) {
  if (auto err = platform::check_utf8(bytes))
    return GitStateError{GitStateError::Kind::NonUtf8Output, path_text(root), err->message(),
                         std::move(bytes)};
  return bytes;
}

// Branch and HEAD are optional: any failure, or output that is not text, means absent.
std::optional<std::string> trimmed_text(const fs::path& root,
                                        Result<platform::CapturedOutput, platform::ProcessError> run) {
  auto bytes = git_output(root, std::move(run));
  if (!bytes) return std::nullopt;
  auto text = as_text(root, std::move(*bytes));
  if (!text) return std::nullopt;
  return std::string(platform::trim_unicode_whitespace(*text));
}

FileStatus status_of(char x, char y) {
  if (x == '?') return FileStatus::Untracked;
  // The working tree's letter wins over the index's.
  switch (y != ' ' ? y : x) {
    case '?': return FileStatus::Untracked;
    case 'A': return FileStatus::Added;
    case 'D': return FileStatus::Deleted;
    case 'R': return FileStatus::Renamed;
    default: return FileStatus::Modified;
  }
}

}  // namespace

std::string GitStateError::message() const {
  switch (kind) {
    case Kind::Io: return path + ": " + detail;
    case Kind::GitFailed: return path + ": git failed: " + detail;
    case Kind::NonUtf8Output: return path + ": non-UTF-8 output: " + detail;
    case Kind::UnsafePath: return "unsafe workspace-relative path: " + path;
  }
  return path;
}

platform::SpawnOptions git_command(const fs::path& dir, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.argv.reserve(args.size() + 3);
  options.argv.emplace_back("git");
  options.argv.emplace_back("-C");
  options.argv.push_back(dir.native());
  for (auto& arg : args) options.argv.push_back(std::move(arg));
  options.env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_LITERAL_PATHSPECS", "1"}};
  return options;
}

Result<std::string, GitStateError> git_bytes(const fs::path& root, std::vector<std::string> args) {
  return git_output(root, platform::run_captured(git_command(root, std::move(args))));
}

Result<std::string, GitStateError> git_text(const fs::path& root, std::vector<std::string> args) {
  auto bytes = git_bytes(root, std::move(args));
  if (!bytes) return bytes.error();
  return as_text(root, std::move(*bytes));
}

std::vector<ChangedFile> parse_porcelain_status(std::string_view bytes) {
  // Fields are NUL-terminated; a last field without its NUL still counts.
  auto next_field = [&bytes]() -> std::optional<std::string_view> {
    while (!bytes.empty()) {
      auto end = bytes.find('\0');
      auto field = bytes.substr(0, end);
      bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
      if (!field.empty()) return field;
    }
    return std::nullopt;
  };
  std::vector<ChangedFile> files;
  while (auto field = next_field()) {
    if (field->size() <= 3) continue;
    char x = (*field)[0], y = (*field)[1];
    ChangedFile file;
    file.path = platform::decode_utf8_lossy(field->substr(3));
    file.status = status_of(x, y);
    // With -z a rename or copy is followed by the path it came from, as a field of its own.
    if (x == 'R' || x == 'C') {
      if (auto old = next_field()) file.old_path = platform::decode_utf8_lossy(*old);
    }
    file.staged = x != ' ' && x != '?';
    file.unstaged = y != ' ';
    file.untracked = x == '?' && y == '?';
    files.push_back(std::move(file));
  }
  return files;
}

namespace {

// What a path takes in a JSON list: quotes, comma and escapes, at most (a control character
// is written as \u00XX).
std::size_t json_list_size(std::string_view path) {
  std::size_t n = path.size() + 3;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20) n += 5;
    else if (c == '"' || c == '\\') n += 1;
  }
  return n;
}

}  // namespace

FileList parse_file_list(std::string_view bytes, std::size_t limit, std::size_t byte_limit) {
  FileList list;
  std::size_t used = 0;
  std::string_view last;
  bool have_last = false;
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    auto path = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    // The stages of one unmerged path come one after another.
    if (path.empty() || (have_last && path == last)) continue;
    if (list.paths.size() == limit) {
      list.truncated = true;
      break;
    }
    std::string text = platform::decode_utf8_lossy(path);
    std::size_t size = json_list_size(text);
    if (size > byte_limit - used) {
      list.truncated = true;
      break;
    }
    used += size;
    last = path;
    have_last = true;
    list.paths.push_back(std::move(text));
  }
  return list;
}

Result<FileList, GitStateError> list_workspace_files(const fs::path& root, std::size_t limit) {
  auto out = git_bytes(root, {"ls-files", "-co", "--exclude-standard", "-z"});
  if (!out) return out.error();
  return parse_file_list(*out, limit);
}

Result<WorkspaceGitState, GitStateError> workspace_git_state(const fs::path& root) {
  // The three commands only read, so they run side by side: the state costs one status, not
  // three git start-ups in a row.
  std::array<platform::SpawnOptions, 3> commands = {
      git_command(root, {"rev-parse", "--abbrev-ref", "HEAD"}),
      git_command(root, {"rev-parse", "HEAD"}),
      git_command(root, {"status", "--porcelain=v1", "-z"}),
  };
  auto runs = platform::run_captured_all(commands);
  auto status = git_output(root, std::move(runs[2]));
  if (!status) return status.error();
  WorkspaceGitState state;
  state.branch = trimmed_text(root, std::move(runs[0]));
  state.head_sha = trimmed_text(root, std::move(runs[1]));
  state.changed_files = parse_porcelain_status(*status);
  state.dirty = !state.changed_files.empty();
  return state;
}

Result<std::string, GitStateError> validate_relative_path(std::string_view path) {
  auto unsafe = [path] {
    return GitStateError{GitStateError::Kind::UnsafePath, std::string(path), {}, {}};
  };
  if (path.starts_with('/')) return unsafe();
  std::string out;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto end = rest.find('/');
    auto part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return unsafe();
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return unsafe();
  return out;
}

Result<TextResult, GitStateError> read_workspace_file(const fs::path& root, std::string_view path) {
  auto rel = validate_relative_path(path);
  if (!rel) return rel.error();
  fs::path joined = root / *rel;
  if (joined.native().find('\0') != std::string::npos) return io_error(joined, EINVAL);

  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer on the loop thread.
  platform::UniqueFd fd(::open(joined.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return io_error(joined, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return io_error(joined, errno);
  if (!S_ISREG(st.st_mode))
    return GitStateError{GitStateError::Kind::Io, path_text(joined), "is not a regular file", {}};

  // One byte past the limit is enough to know the file is longer. The buffer starts at the
  // size fstat saw (most files are small) and grows if the file has grown since.
  constexpr std::size_t kMost = kTextLimit + 1;
  std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kMost), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() == kMost) break;
      bytes.resize(std::min(bytes.size() * 2, kMost));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(joined, errno);
    }
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return text_result(joined, bytes);
}

Result<TextResult, GitStateError> read_workspace_diff(const fs::path& root, std::string_view path) {
  auto rel = validate_relative_path(path);
  if (!rel) return rel.error();
  auto out = git_bytes(root, {"diff", "--no-ext-diff", "--", *rel});
  if (!out) return out.error();
  return text_result(root / *rel, *out);
}

Result<TextResult, GitStateError> text_result(const fs::path& path, std::string_view bytes) {
  TextResult result;
  if (bytes.size() > kTextLimit) {
    bytes = bytes.substr(0, kTextLimit);
    result.truncated = true;
  }
  if (auto err = platform::check_utf8(bytes)) {
    // A character split by the cut is dropped whole; anything else is not text.
    if (!(result.truncated && !err->error_len))
      return GitStateError{GitStateError::Kind::NonUtf8Output, path_text(path), err->message(),
                           std::string(bytes)};
    bytes = bytes.substr(0, err->valid_up_to);
  }
  result.text.assign(bytes);
  return result;
}

}  // namespace nolva::git_state
