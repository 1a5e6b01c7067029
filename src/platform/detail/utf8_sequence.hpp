#pragma once

#include <cstddef>

namespace nolva::platform::detail {

/// What stands at a non-ASCII byte: a whole valid sequence, or the bytes one U+FFFD replaces.
struct Utf8Sequence {
  std::size_t valid = 0;   // length of the valid sequence, or 0
  std::size_t bad = 0;     // when not valid: the maximal invalid subpart (at least 1 byte)
  bool truncated = false;  // when not valid: the input ends inside a sequence that could complete
};

/// Reads the sequence starting at `p` (`p < end`, `*p >= 0x80`). The bad part is what Rust's
/// from_utf8_lossy and the Unicode recommendation for U+FFFD substitution replace at once.
inline Utf8Sequence utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t need;
  // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return {0, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) return {0, i, true};
    unsigned char b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return {0, i, false};
  }
  return {need + 1, 0, false};
}

}  // namespace nolva::platform::detail
