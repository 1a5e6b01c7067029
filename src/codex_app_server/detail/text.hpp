#pragma once

#include <cstddef>
#include <string_view>

namespace nolva::codex_app_server::detail {

/// Byte length of the first `count` scalar values of `text` (UTF-8), or npos when `text` has
/// no more than `count` of them. A stray byte counts as one character.
std::size_t prefix_bytes_of_chars(std::string_view text, std::size_t count);

}  // namespace nolva::codex_app_server::detail
