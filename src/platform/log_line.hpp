#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

#include "platform/escape.hpp"

namespace nolva::platform {

/// One log line: "[area] event words" then " key=value" pairs, values unquoted.
/// Built whole and written with a single write(2), so lines from different threads never
/// interleave. Control characters inside values are escaped (append_log_escaped) so that a
/// path or an error text can never split one event into two lines.
///
///   LogLine("[terminal] read").kv("terminal", id).kv("bytes", n).emit();
class LogLine {
 public:
  explicit LogLine(std::string_view head);

  LogLine& kv(std::string_view key, std::string_view value);
  LogLine& kv(std::string_view key, const std::string& value) { return kv(key, std::string_view(value)); }
  LogLine& kv(std::string_view key, const char* value) { return kv(key, std::string_view(value)); }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogLine& kv(std::string_view key, T value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return kv(key, std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  /// Appends " " and `text` (already in key=value form), escaped like a value.
  LogLine& raw(std::string_view text);

  const std::string& text() const { return line_; }
  /// Writes the line and a newline to standard output.
  void emit() const { emit_to(1); }
  /// Writes the line and a newline to `fd` (standard error for the app-server's lines).
  void emit_to(int fd) const;

 private:
  std::string line_;
};

/// Writes all of `bytes` to `fd`, retrying short writes and EINTR; errors are ignored
/// (a closed log stream must never stop the daemon).
void write_all_ignoring_errors(int fd, std::string_view bytes);

}  // namespace nolva::platform
