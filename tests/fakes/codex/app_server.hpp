#pragma once

#include <span>
#include <string_view>

namespace nolva::fakes::codex {

using Args = std::span<const std::string_view>;

/// `codex app-server --stdio`; `args` follow "app-server".
int app_server_main(Args args);

}  // namespace nolva::fakes::codex
