#include "terminal/detail/input_order.hpp"

namespace nolva::terminal::detail {

InputSequencer::Outcome InputSequencer::accept(std::uint64_t seq, std::string data, TimePoint now) {
  if (failed_) return {Verdict::StreamFailed, {}};
  if (seq < next_seq_) return {Verdict::Late, {}};
  if (!pending_.empty()) {
    auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(now - pending_.begin()->second.second);
    if (waited.count() > 4) {
      failed_ = true;
      pending_.clear();
      return {Verdict::StreamFailed, {}};
    }
  }
  if (!pending_.try_emplace(seq, std::move(data), now).second) return {Verdict::AlreadyPending, {}};

  Outcome outcome;
  // Keys above next_seq_ only, in order: the chunk that continues the stream is the first.
  while (!pending_.empty() && pending_.begin()->first == next_seq_) {
    outcome.ready.push_back(std::move(pending_.begin()->second.first));
    pending_.erase(pending_.begin());
    ++next_seq_;
  }
  return outcome;
}

}  // namespace nolva::terminal::detail
