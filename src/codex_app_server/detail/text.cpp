#include "codex_app_server/detail/text.hpp"

namespace nolva::codex_app_server::detail {

std::size_t prefix_bytes_of_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count; ++n) {
    if (i >= text.size()) return std::string_view::npos;
    // Skip the lead byte and its continuation bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i >= text.size() ? std::string_view::npos : i;
}

}  // namespace nolva::codex_app_server::detail
