#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "terminal/detail/byte_ring.hpp"

namespace nolva::terminal::detail {
namespace {

// Byte n of a numbered stream: distinct enough that a misplaced span shows.
std::string stream_bytes(std::uint64_t from, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::uint64_t n = from; n < from + count; ++n) out.push_back(static_cast<char>(n % 251));
  return out;
}

TEST(ByteRing, KeepsTheNewestBytesAcrossTheWrap) {
  struct Case {
    std::string_view name;
    std::size_t limit, initial;
    std::vector<std::size_t> appends;
  };
  const Case cases[] = {
      {"fits without growing", 16, 16, {5, 5, 5}},
      {"grows by doubling", 64, 8, {5, 5, 5, 20}},
      {"fills exactly to the limit", 16, 16, {8, 8}},
      {"wraps by one byte", 16, 16, {16, 1}},
      {"append ending exactly at the buffer end", 16, 16, {10, 6, 10}},
      {"append split across the end", 16, 16, {12, 7, 9, 3}},
      {"append of exactly the limit replaces all", 16, 16, {5, 16}},
      {"append beyond the limit keeps its tail", 16, 8, {3, 40}},
      {"grow while wrapped", 32, 8, {6, 6, 30}},
      {"many small appends wrap repeatedly", 10, 4, std::vector<std::size_t>(50, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRing ring(c.limit, c.initial);
    std::uint64_t total = 0;
    for (std::size_t n : c.appends) {
      ring.append(stream_bytes(total, n));
      total += n;
      std::size_t held = std::min<std::uint64_t>(total, c.limit);
      ASSERT_EQ(ring.size(), held);
      ASSERT_LE(ring.capacity(), c.limit);
      ASSERT_EQ(ring.copy_from(0), stream_bytes(total - held, held)) << "after " << total;
    }
  }
}

TEST(ByteRing, CopiesFromAnyOffsetOfAWrappedBuffer) {
  ByteRing ring(16, 16);
  ring.append(stream_bytes(0, 12));
  ring.append(stream_bytes(12, 10));  // holds 6..21, the oldest at index 6
  for (std::size_t offset = 0; offset <= 17; ++offset) {
    SCOPED_TRACE(offset);
    std::size_t want = offset < 16 ? 16 - offset : 0;
    EXPECT_EQ(ring.copy_from(offset), stream_bytes(6 + offset, want));
  }
}

TEST(ByteRing, StartsAtItsInitialCapacityAndStopsGrowingAtTheLimit) {
  ByteRing ring(524288);
  EXPECT_EQ(ring.capacity(), 8192u);
  ring.append(std::string(8193, 'a'));
  EXPECT_EQ(ring.capacity(), 16384u);
  ring.append("");
  EXPECT_EQ(ring.size(), 8193u);
  for (int i = 0; i < 100; ++i) ring.append(std::string(8192, 'b'));
  EXPECT_EQ(ring.capacity(), 524288u);
  EXPECT_EQ(ring.size(), 524288u);
}

TEST(SnapshotWindow, ClampsTheRequestedStartToWhatIsHeld) {
  struct Case {
    std::string_view name;
    std::uint64_t held, next;
    std::optional<std::uint64_t> from;
    SnapshotWindow want;
  };
  constexpr std::uint64_t kAfter600k = 600000 - 524288;
  const Case cases[] = {
      {"no start: the whole history", 100, 100, std::nullopt, {0, 100, false}},
      {"start inside", 100, 100, 40, {40, 100, false}},
      {"start equal to end: empty", 100, 100, 100, {100, 100, false}},
      {"start at the oldest held byte", 100, 100, 0, {0, 100, false}},
      {"start after end", 100, 100, 101, {100, 100, true}},
      {"nothing emitted yet", 0, 0, std::nullopt, {0, 0, false}},
      {"after 600000 bytes, no start", 524288, 600000, std::nullopt, {kAfter600k, 600000, false}},
      {"after 600000 bytes, start before the window",
       524288,
       600000,
       10,
       {kAfter600k, 600000, true}},
      {"after 600000 bytes, start one before the window",
       524288,
       600000,
       kAfter600k - 1,
       {kAfter600k, 600000, true}},
      {"after 600000 bytes, start inside", 524288, 600000, 599990, {599990, 600000, false}},
      {"after 600000 bytes, start far after end",
       524288,
       600000,
       UINT64_MAX,
       {600000, 600000, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snapshot_window(c.held, c.next, c.from), c.want);
  }
}

TEST(SnapshotWindow, After600000BytesTheRingHoldsTheLast524288) {
  ByteRing ring(524288);
  std::uint64_t total = 0;
  while (total < 600000) {
    std::size_t n = std::min<std::uint64_t>(8192, 600000 - total);
    ring.append(stream_bytes(total, n));
    total += n;
  }
  auto window = snapshot_window(ring.size(), total, std::nullopt);
  EXPECT_EQ(window.start_seq, 600000u - 524288u);
  EXPECT_EQ(ring.copy_from(0), stream_bytes(600000 - 524288, 524288));
}

}  // namespace
}  // namespace nolva::terminal::detail
