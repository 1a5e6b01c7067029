#include "platform/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace nolva::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: half the lookups of a 6-bit table, and the
// 8 KiB table stays in L1 while a 16 KiB chunk is encoded.
struct PairTable {
  std::array<char, 4096 * 2> chars{};
  constexpr PairTable() {
    for (std::size_t i = 0; i < 4096; ++i) {
      chars[2 * i] = kAlphabet[i >> 6];
      chars[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

constexpr std::uint8_t kInvalid = 0xff;
struct DecodeTable {
  std::array<std::uint8_t, 256> value{};
  constexpr DecodeTable() {
    for (auto& v : value) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
};
constexpr DecodeTable kDecode;

void encode_into(char* dst, const unsigned char* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t group = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    std::memcpy(dst, &kPairs.chars[2 * (group >> 12)], 2);
    std::memcpy(dst + 2, &kPairs.chars[2 * (group & 0xfff)], 2);
    dst += 4;
  }
  std::size_t rest = n - i;
  if (rest == 0) return;
  std::uint32_t group = std::uint32_t{src[i]} << 16;
  if (rest == 2) group |= std::uint32_t{src[i + 1]} << 8;
  dst[0] = kAlphabet[(group >> 18) & 63];
  dst[1] = kAlphabet[(group >> 12) & 63];
  dst[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
  dst[3] = '=';
}

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  std::size_t old = out.size();
  out.resize(old + base64_encoded_size(bytes.size()));
  encode_into(out.data() + old, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::Length:
      return "invalid base64 length " + std::to_string(offset) + ", not a multiple of 4";
    case Kind::Character:
      return "invalid base64 character at offset " + std::to_string(offset);
    case Kind::Padding:
      return "misplaced base64 padding at offset " + std::to_string(offset);
    case Kind::TrailingBits:
      return "non-zero unused bits in the base64 character at offset " + std::to_string(offset);
  }
  return "invalid base64";
}

Result<std::string, Base64Error> decode_base64(std::string_view text) {
  using Kind = Base64Error::Kind;
  if (text.size() % 4 != 0) return Base64Error{Kind::Length, text.size()};
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t data_chars = text.size() - padding;

  std::string out(text.size() / 4 * 3 - padding, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  auto value_at = [&](std::size_t i) { return kDecode.value[static_cast<unsigned char>(text[i])]; };
  auto bad_char = [&](std::size_t i) {
    return Base64Error{text[i] == '=' ? Kind::Padding : Kind::Character, i};
  };

  std::size_t full = data_chars / 4 * 4;
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint8_t a = value_at(i), b = value_at(i + 1), c = value_at(i + 2), d = value_at(i + 3);
    if (((a | b | c | d) & 0xc0) != 0) {
      for (std::size_t k = i;; ++k)
        if (value_at(k) == kInvalid) return bad_char(k);
    }
    std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    dst[0] = static_cast<unsigned char>(group >> 16);
    dst[1] = static_cast<unsigned char>(group >> 8);
    dst[2] = static_cast<unsigned char>(group);
    dst += 3;
  }
  if (padding == 0) return out;

  // The last group: 2 or 3 data characters, then the padding.
  std::size_t i = full;
  std::uint32_t group = 0;
  for (std::size_t k = i; k < data_chars; ++k) {
    std::uint8_t v = value_at(k);
    if (v == kInvalid) return bad_char(k);
    group |= std::uint32_t{v} << (18 - 6 * (k - i));
  }
  std::uint32_t unused = padding == 2 ? (group & 0xffff) : (group & 0xff);
  if (unused != 0) return Base64Error{Kind::TrailingBits, data_chars - 1};
  dst[0] = static_cast<unsigned char>(group >> 16);
  if (padding == 1) dst[1] = static_cast<unsigned char>(group >> 8);
  return out;
}

}  // namespace nolva::platform
