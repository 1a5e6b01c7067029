#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_broker/fake_broker.hpp"

namespace nolva::test {

/// Generous: reached only when something is broken.
inline constexpr std::chrono::milliseconds kBrokerWait{20'000};

/// Waits for the broker's next event of `kind`; the failure names what came instead.
inline ::testing::AssertionResult wait_for(FakeBroker& broker, BrokerEvent::Kind kind,
                                           BrokerEvent* out = nullptr,
                                           std::chrono::milliseconds timeout = kBrokerWait) {
  auto waited = broker.wait_for([kind](const BrokerEvent& e) { return e.kind == kind; }, timeout);
  if (!waited.event)
    return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for "
                                         << kind_name(kind) << "; saw " << waited.seen;
  if (out) *out = *waited.event;
  return ::testing::AssertionSuccess();
}

/// Same with a predicate; `what` names it in the failure.
template <class Pred>
::testing::AssertionResult wait_for(FakeBroker& broker, const std::string& what, Pred want,
                                    BrokerEvent* out = nullptr,
                                    std::chrono::milliseconds timeout = kBrokerWait) {
  auto waited = broker.wait_for(want, timeout);
  if (!waited.event)
    return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << what
                                         << "; saw " << waited.seen;
  if (out) *out = *waited.event;
  return ::testing::AssertionSuccess();
}

}  // namespace nolva::test
