#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nolva::platform {

/// Where the application bundle keeps its program, tried when PATH has no `codex`.
inline constexpr std::string_view kCodexBundleProgram =
    "/Applications/Codex.app/Contents/Resources/codex";

/// The `codex` program both `codex exec` jobs and app-server children start: "codex" when
/// an executable `codex` is on PATH, else the application bundle's program when it exists,
/// else "codex" (which then fails to start with the system's error).
std::string resolve_codex_program();

/// resolve_codex_program with PATH (null when unset) and the bundle location given.
std::string resolve_codex_program_from(const char* path_env,
                                       const std::filesystem::path& bundle_program);

}  // namespace nolva::platform
