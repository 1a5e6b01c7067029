#pragma once

#include <span>
#include <string_view>

namespace nolva::uplink::detail {

/// The public web roots the daemon trusts: Mozilla's set as ca-certificates shipped it when
/// the daemon was built, one PEM certificate per entry. The system store is never consulted.
std::span<const std::string_view> mozilla_trust_roots();

}  // namespace nolva::uplink::detail
