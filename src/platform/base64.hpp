#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace nolva::platform {

/// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and `=` padding.

/// Length of the encoding of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

/// Appends the encoding of `bytes` to `out`, growing it once by exactly the encoded size.
/// Reserve `out` beforehand to write it in place without a reallocation.
void append_base64(std::string& out, std::string_view bytes);
std::string encode_base64(std::string_view bytes);

/// Why a text is not strict base64.
struct Base64Error {
  enum class Kind { Length, Character, Padding, TrailingBits };
  Kind kind;
  std::size_t offset = 0;  // of the offending character (the length for Kind::Length)
  std::string message() const;
  bool operator==(const Base64Error&) const = default;
};

/// Strict decoding: length a multiple of 4, only alphabet characters, `=` only as the last one
/// or two, and the unused bits of the last group zero, so every text has exactly one meaning.
Result<std::string, Base64Error> decode_base64(std::string_view text);

}  // namespace nolva::platform
