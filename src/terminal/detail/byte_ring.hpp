#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::terminal::detail {

/// The replay history: the newest bytes up to a fixed limit, in one circular buffer that
/// starts small and grows on demand. Appends and copies are at most two memcpy spans.
class ByteRing {
 public:
  explicit ByteRing(std::size_t limit, std::size_t initial_capacity = 8192);

  /// Appends `bytes`, dropping the oldest ones beyond the limit.
  void append(std::string_view bytes);
  /// The held bytes from `offset` (0 is the oldest held byte) to the newest.
  std::string copy_from(std::size_t offset) const;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t limit() const { return limit_; }

 private:
  void copy_out(std::size_t offset, std::size_t count, char* out) const;
  void grow(std::size_t capacity);

  std::size_t limit_;
  std::size_t capacity_;
  std::unique_ptr<char[]> data_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

/// Which part of the history a snapshot replays.
struct SnapshotWindow {
  std::uint64_t start_seq = 0;
  std::uint64_t end_seq = 0;
  bool resynchronized = false;
  bool operator==(const SnapshotWindow&) const = default;
};

/// `held` bytes end just before `next_output_seq`. A requested start outside what is held
/// is clamped to it and marks the snapshot as resynchronized.
SnapshotWindow snapshot_window(std::uint64_t held, std::uint64_t next_output_seq,
                               std::optional<std::uint64_t> from_seq);

}  // namespace nolva::terminal::detail
