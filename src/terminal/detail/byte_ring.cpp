#include "terminal/detail/byte_ring.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace nolva::terminal::detail {
namespace {

// Uninitialised storage: every byte is written before it is read. (make_unique_for_overwrite
// is missing from older libc++, which some macOS toolchains still ship.)
std::unique_ptr<char[]> uninitialised_bytes(std::size_t n) {
  return std::unique_ptr<char[]>(new char[n]);
}

}  // namespace

ByteRing::ByteRing(std::size_t limit, std::size_t initial_capacity)
    : limit_(limit),
      capacity_(std::min(std::max<std::size_t>(initial_capacity, 1), limit)),
      data_(uninitialised_bytes(capacity_)) {
  assert(limit > 0);
}

void ByteRing::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() >= limit_) {
    // Only the tail survives; start over at the full size.
    bytes.remove_prefix(bytes.size() - limit_);
    if (capacity_ < limit_) {
      data_ = uninitialised_bytes(limit_);
      capacity_ = limit_;
    }
    std::memcpy(data_.get(), bytes.data(), limit_);
    head_ = 0;
    size_ = limit_;
    return;
  }
  std::size_t needed = size_ + bytes.size();
  if (needed > capacity_ && capacity_ < limit_) {
    grow(std::min(limit_, std::max(needed, capacity_ * 2)));
  }
  if (needed > capacity_) {
    std::size_t drop = needed - capacity_;
    head_ = (head_ + drop) % capacity_;
    size_ -= drop;
  }
  std::size_t tail = (head_ + size_) % capacity_;
  std::size_t first = std::min(bytes.size(), capacity_ - tail);
  std::memcpy(data_.get() + tail, bytes.data(), first);
  std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

std::string ByteRing::copy_from(std::size_t offset) const {
  if (offset >= size_) return {};
  std::string out(size_ - offset, '\0');
  copy_out(offset, out.size(), out.data());
  return out;
}

void ByteRing::copy_out(std::size_t offset, std::size_t count, char* out) const {
  std::size_t start = (head_ + offset) % capacity_;
  std::size_t first = std::min(count, capacity_ - start);
  std::memcpy(out, data_.get() + start, first);
  std::memcpy(out + first, data_.get(), count - first);
}

void ByteRing::grow(std::size_t capacity) {
  auto bigger = uninitialised_bytes(capacity);
  copy_out(0, size_, bigger.get());
  data_ = std::move(bigger);
  capacity_ = capacity;
  head_ = 0;
}

SnapshotWindow snapshot_window(std::uint64_t held, std::uint64_t next_output_seq,
                               std::optional<std::uint64_t> from_seq) {
  const std::uint64_t end = next_output_seq;
  const std::uint64_t start = held < end ? end - held : 0;
  const std::uint64_t from = from_seq.value_or(start);
  SnapshotWindow window{from, end, false};
  if (from < start) {
    window.start_seq = start;
    window.resynchronized = true;
  } else if (from > end) {
    window.start_seq = end;
    window.resynchronized = true;
  }
  return window;
}

}  // namespace nolva::terminal::detail
