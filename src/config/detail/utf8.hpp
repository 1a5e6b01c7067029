#pragma once

#include <string>
#include <string_view>

namespace nolva::config::detail {

/// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal invalid
/// subpart, the way paths are shown to the user.
std::string lossy_utf8(std::string_view bytes);

}  // namespace nolva::config::detail
