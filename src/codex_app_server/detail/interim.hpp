#pragma once

// Stand-ins for workspace::workspace_id and codex_delegate::resolve_codex_program until those
// modules are on this branch.

#include <filesystem>
#include <string>
#include <string_view>

namespace nolva::codex_app_server::detail {

std::string workspace_id(std::string_view machine_id, const std::filesystem::path& root);
std::string resolve_codex_program();

}  // namespace nolva::codex_app_server::detail
