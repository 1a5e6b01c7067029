#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::platform {

/// Where a byte string stops being UTF-8: the valid prefix, and the length of the bad
/// sequence after it (absent when the input ends inside a sequence that could still be
/// completed).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  /// "invalid utf-8 sequence of 1 bytes from index 3" or
  /// "incomplete utf-8 byte sequence from index 3".
  std::string message() const;
  bool operator==(const Utf8Error&) const = default;
};

/// The first problem in `bytes`, or nothing when all of it is UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

/// `bytes` with every invalid sequence (each maximal bad prefix) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

/// `text` (UTF-8) without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace nolva::platform
