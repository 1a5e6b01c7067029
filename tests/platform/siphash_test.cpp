#include "platform/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace nolva::platform {
namespace {

constexpr std::uint64_t kKey0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t kKey1 = 0x0f0e0d0c0b0a0908ULL;

// The reference message of the test vectors: bytes 00, 01, ... n-1.
std::string counting(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

struct Case {
  std::size_t length;
  std::uint64_t want;
};

TEST(SipHash, TwoFourMatchesTheReferenceVectors) {
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash24(kKey0, kKey1, counting(c.length)), c.want);
  }
}

TEST(SipHash, OneThreeMatchesKnownValues) {
  const Case keyed[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
      {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (const auto& c : keyed) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash13(kKey0, kKey1, counting(c.length)), c.want);
  }
  const Case zero_key[] = {
      {0, 0xd1fba762150c532cULL},
      {1, 0x68a914128e01e473ULL},
      {8, 0xead411e67ebe2eeaULL},
      {15, 0xf30eb725bb91c9eaULL},
  };
  for (const auto& c : zero_key) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash13(0, 0, counting(c.length)), c.want);
  }
}

TEST(SipHash, OneThreeGivesTheWorkspaceExample) {
  EXPECT_EQ(siphash13(0, 0, std::string("m1\xff/tmp/repo\xff")), 0x11196c366348a3a0ULL);
}

}  // namespace
}  // namespace nolva::platform
