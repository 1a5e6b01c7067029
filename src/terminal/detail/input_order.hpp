#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nolva::terminal::detail {

/// Puts numbered input chunks back in order. Chunks ahead of a gap wait; a gap still open
/// 5 seconds after its first waiting chunk arrived fails the stream for good. The gap is
/// checked only when input arrives: there is no timer.
class InputSequencer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  enum class Verdict {
    Accepted,        // stored; `ready` holds what can be written now, in order
    Late,            // below the next expected seq: a duplicate or a late copy
    AlreadyPending,  // that seq is already waiting; the earlier chunk stays
    StreamFailed,    // refused: the stream has failed (now or before)
  };
  struct Outcome {
    Verdict verdict = Verdict::Accepted;
    std::vector<std::string> ready;
  };

  Outcome accept(std::uint64_t seq, std::string data, TimePoint now);

  std::uint64_t next_seq() const { return next_seq_; }
  bool failed() const { return failed_; }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, std::pair<std::string, TimePoint>> pending_;
  bool failed_ = false;
};

}  // namespace nolva::terminal::detail
