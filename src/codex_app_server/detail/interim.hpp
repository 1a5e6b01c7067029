#pragma once

// Stand-in for codex_delegate::resolve_codex_program until that module is on this branch.

#include <string>

namespace nolva::codex_app_server::detail {

std::string resolve_codex_program();

}  // namespace nolva::codex_app_server::detail
