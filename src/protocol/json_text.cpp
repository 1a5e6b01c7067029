#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"

namespace nolva::protocol {
namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t has_zero_byte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// True when none of the 8 bytes needs attention: all ASCII, no control character, no `"`
// and no `\`. Lets long plain runs (file contents, diffs) be copied eight bytes at a time.
inline bool plain_word(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
  std::uint64_t quote = has_zero_byte(x ^ (kOnes * '"'));
  std::uint64_t backslash = has_zero_byte(x ^ (kOnes * '\\'));
  return ((x & kHighs) | below_space | quote | backslash) == 0;
}

inline bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Length of the valid UTF-8 sequence at p, or 0; on 0, `bad` holds the length of the maximal
// subpart (at least 1) that one U+FFFD replaces, as Rust's from_utf8_lossy and the Unicode
// recommendation for U+FFFD substitution do.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
  unsigned char c = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) break;
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xbf;
    if (b < l || b > h) break;
  }
  if (i > need) return need + 1;
  bad = i;
  return 0;
}

template <class Sink>
void for_each_valid_piece(std::string_view text, Sink&& sink) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  const unsigned char* run = p;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(p, end, bad);
    if (n) {
      p += n;
      continue;
    }
    sink(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    sink(kReplacement);
    p += bad;
    run = p;
  }
  sink(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    const unsigned char* run = p;
    while (end - p >= 8 && plain_word(p)) p += 8;
    while (p < end && plain_byte(*p)) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;

    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t bad = 0;
      std::size_t n = utf8_sequence(p, end, bad);
      if (n) {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      } else {
        out.append(kReplacement);
        p += bad;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.push_back('"');
}

void append_valid_utf8(std::string& out, std::string_view text) {
  for_each_valid_piece(text, [&](std::string_view piece) { out.append(piece); });
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_valid_utf8(out, text);
  return out;
}

}  // namespace nolva::protocol
