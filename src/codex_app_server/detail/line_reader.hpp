#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::codex_app_server::detail {

/// Cuts a byte stream into lines: a line ends at a line feed, which is removed together with
/// one carriage return directly before it.
class LineSplitter {
 public:
  /// Calls `on_line` for every line completed by `bytes`; stops early (and returns false) when
  /// `on_line` returns false.
  bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line);
  /// What is left at end of stream: a last line without a line feed, if any.
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

/// The text a line that is not UTF-8 ends a reader with.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

/// How a reading loop ended.
struct ReadEnd {
  enum class Kind { EndOfStream, Error, Stopped };
  Kind kind = Kind::EndOfStream;
  std::string error;  // Error: the OS error's text, or kInvalidUtf8
};

/// Reads `fd` through an 8 KiB buffer until end of stream and hands each UTF-8 line to
/// `on_line` (false from it stops the loop). Also ends when `stop_fd` becomes readable or
/// hung up and `fd` has nothing to read at that moment, so a stray holder of the pipe's other
/// end can never keep the reader alive.
ReadEnd read_lines(int fd, int stop_fd, const std::function<bool(std::string_view)>& on_line);

/// Reads and discards `fd` until end of stream, a read error, or `stop_fd` as above.
void drain(int fd, int stop_fd);

}  // namespace nolva::codex_app_server::detail
