#include "terminal/detail/input_order.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nolva::terminal::detail {
namespace {

using namespace std::chrono_literals;
using Verdict = InputSequencer::Verdict;

struct Step {
  std::uint64_t seq;
  std::string data;
  std::chrono::milliseconds at;  // since the start of the case
  Verdict verdict;
  std::vector<std::string> ready;
};

TEST(InputSequencer, WritesInSeqOrderAndFailsOnAStaleGap) {
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    std::uint64_t next_seq;
    bool failed;
  };
  const Case cases[] = {
      {"in order",
       {{0, "a", 0ms, Verdict::Accepted, {"a"}}, {1, "b", 0ms, Verdict::Accepted, {"b"}}},
       2,
       false},
      {"0, 2, 1 come out as 0, 1, 2",
       {{0, "a", 0ms, Verdict::Accepted, {"a"}},
        {2, "c", 0ms, Verdict::Accepted, {}},
        {1, "b", 0ms, Verdict::Accepted, {"b", "c"}}},
       3,
       false},
      {"a second 2 while 2 waits is dropped; the first stays",
       {{2, "first", 0ms, Verdict::Accepted, {}},
        {2, "second", 0ms, Verdict::AlreadyPending, {}},
        {0, "a", 0ms, Verdict::Accepted, {"a"}},
        {1, "b", 0ms, Verdict::Accepted, {"b", "first"}}},
       3,
       false},
      {"0 after 0 was written is late",
       {{0, "a", 0ms, Verdict::Accepted, {"a"}}, {0, "again", 0ms, Verdict::Late, {}}},
       1,
       false},
      {"a gap open 4.999 s still waits",
       {{3, "d", 0ms, Verdict::Accepted, {}}, {5, "f", 4999ms, Verdict::Accepted, {}}},
       0,
       false},
      {"a gap open 5 s fails the stream, and every later input",
       {{3, "d", 0ms, Verdict::Accepted, {}},
        {5, "f", 5000ms, Verdict::StreamFailed, {}},
        {0, "a", 5000ms, Verdict::StreamFailed, {}},
        {1, "b", 9000ms, Verdict::StreamFailed, {}}},
       0,
       true},
      {"the age is that of the oldest waiting chunk",
       {{3, "d", 0ms, Verdict::Accepted, {}},
        {4, "e", 4000ms, Verdict::Accepted, {}},
        {6, "g", 6000ms, Verdict::StreamFailed, {}}},
       0,
       true},
      {"the chunk that closes a stale gap is refused too",
       {{1, "b", 0ms, Verdict::Accepted, {}}, {0, "a", 6000ms, Verdict::StreamFailed, {}}},
       0,
       true},
      {"a gap that closed in time restarts the clock",
       {{1, "b", 0ms, Verdict::Accepted, {}},
        {0, "a", 4000ms, Verdict::Accepted, {"a", "b"}},
        {3, "d", 8000ms, Verdict::Accepted, {}},
        {2, "c", 12000ms, Verdict::Accepted, {"c", "d"}}},
       4,
       false},
      {"late input is dropped before the gap is checked",
       {{0, "a", 0ms, Verdict::Accepted, {"a"}},
        {2, "c", 0ms, Verdict::Accepted, {}},
        {0, "a", 7000ms, Verdict::Late, {}}},
       1,
       false},
  };
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputSequencer sequencer;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.seq);
      auto outcome = sequencer.accept(step.seq, step.data, start + step.at);
      EXPECT_EQ(outcome.verdict, step.verdict);
      EXPECT_EQ(outcome.ready, step.ready);
    }
    EXPECT_EQ(sequencer.next_seq(), c.next_seq);
    EXPECT_EQ(sequencer.failed(), c.failed);
    if (c.failed) {
      EXPECT_EQ(sequencer.pending_count(), 0u) << "a failed stream keeps nothing";
    }
  }
}

}  // namespace
}  // namespace nolva::terminal::detail
