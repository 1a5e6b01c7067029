#pragma once

// Test-only failure injection, like Beast's test fail_count: a test arms a countdown and the
// Nth operation of that kind fails as the system would make it fail. Always compiled in and
// inert until armed; disarmed, a check costs one relaxed atomic load.

#include <atomic>
#include <cstddef>

namespace nolva::platform {

enum class FailurePoint {
  Send,         // a message to the broker: the connection resets
  Spawn,        // a child or a shell on a PTY: fork or posix_spawn refuses (EAGAIN)
  ThreadStart,  // a thread: std::thread throws std::system_error (EAGAIN)
};

namespace detail {
inline constexpr std::size_t kFailurePoints = 3;
/// Operations left before the one that fails; 0 when disarmed. Only tests set them.
extern std::atomic<int> failure_countdown[kFailurePoints];
bool count_down(std::atomic<int>& countdown) noexcept;
}  // namespace detail

/// Tests only: the `n`th operation of `point` from now fails, once; 0 disarms it.
void arm_failure(FailurePoint point, int n) noexcept;

/// True when this operation is the one to fail.
inline bool should_fail(FailurePoint point) noexcept {
  auto& countdown = detail::failure_countdown[static_cast<std::size_t>(point)];
  if (countdown.load(std::memory_order_relaxed) == 0) return false;
  return detail::count_down(countdown);
}

}  // namespace nolva::platform
