#pragma once

#include <cstdint>
#include <string_view>

namespace nolva::platform {

/// SipHash with `c` compression rounds per 8-byte block and `d` finalisation rounds, keyed
/// by the two little-endian 64-bit halves of a 128-bit key.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data);

/// SipHash-1-3: the hash behind workspace identifiers.
inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash(1, 3, k0, k1, data);
}

/// SipHash-2-4, the original parameters.
inline std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash(2, 4, k0, k1, data);
}

}  // namespace nolva::platform
