#pragma once

#include <string>
#include <utility>

#include "protocol/protocol.hpp"

namespace nolva::terminal::detail {

/// Version 1, addressed to all of the user's interfaces.
inline protocol::Envelope outbound(std::string id, protocol::MessageContent content) {
  return protocol::Envelope{protocol::PROTOCOL_VERSION, std::move(id), protocol::route::AllUserUis{},
                            std::move(content)};
}

}  // namespace nolva::terminal::detail
