#include "platform/failure_hook.hpp"

namespace nolva::platform {

namespace detail {

std::atomic<int> failure_countdown[kFailurePoints] = {};

bool count_down(std::atomic<int>& countdown) noexcept {
  int left = countdown.load();
  // Threads may race for the last step: exactly one of them takes it to 0 and fails.
  while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

}  // namespace detail

void arm_failure(FailurePoint point, int n) noexcept {
  detail::failure_countdown[static_cast<std::size_t>(point)].store(n < 0 ? 0 : n);
}

}  // namespace nolva::platform
