#include "platform/utf8_text.hpp"

#include <cstdint>
#include <cstring>

#include "platform/detail/utf8_sequence.hpp"

namespace nolva::platform {
namespace {

bool all_ascii(const unsigned char* eight_bytes) {
  std::uint64_t block;
  std::memcpy(&block, eight_bytes, 8);
  return (block & 0x8080808080808080ULL) == 0;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::size_t sequence_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

std::uint32_t decode_at(const unsigned char* p, std::size_t width) {
  switch (width) {
    case 1: return p[0];
    case 2: return (std::uint32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
    case 3: return (std::uint32_t{p[0]} & 0x0F) << 12 | (std::uint32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    default:
      return (std::uint32_t{p[0]} & 0x07) << 18 | (std::uint32_t{p[1]} & 0x3F) << 12 |
             (std::uint32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Most text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n && all_ascii(p + i)) i += 8;
    if (i >= n) break;
    unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    auto seq = detail::utf8_sequence(p + i, p + n);
    if (!seq.valid) {
      if (seq.truncated) return Utf8Error{i, std::nullopt};
      return Utf8Error{i, seq.bad};
    }
    i += seq.valid;
  }
  return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  const auto* run = p;
  while (p < end) {
    while (end - p >= 8 && all_ascii(p)) p += 8;
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    auto seq = detail::utf8_sequence(p, end);
    if (seq.valid) {
      p += seq.valid;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.append("\xEF\xBF\xBD");
    p += seq.bad;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t width = sequence_width(p[begin]);
    if (width == 0 || begin + width > end || !is_white_space(decode_at(p + begin, width))) break;
    begin += width;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(p[start])) --start;
    std::size_t width = sequence_width(p[start]);
    if (width != end - start || !is_white_space(decode_at(p + start, width))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace nolva::platform
