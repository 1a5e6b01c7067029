#pragma once

#include <vector>

#include "protocol/protocol.hpp"

namespace nolva::protocol::testing {

/// A thread with every optional field set, and one with none.
AssistantThread full_thread();
AssistantThread bare_thread();

/// At least one value of each body, with optional fields both set and unset,
/// strings with escapes and non-ASCII text, and integers at the edges of their range.
std::vector<MessageContent> sample_contents();

}  // namespace nolva::protocol::testing
