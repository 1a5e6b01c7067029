#include "platform/codex_program.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace nolva::platform {
namespace {

// Follows links; a candidate that cannot be inspected is simply not found.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string resolve_codex_program_from(const char* path_env,
                                       const std::filesystem::path& bundle_program) {
  if (path_env) {
    std::string_view rest(path_env);
    for (;;) {
      auto colon = rest.find(':');
      std::filesystem::path dir(rest.substr(0, colon));
      // The bare name: the start looks it up on PATH again.
      if (is_executable_file(dir / "codex")) return "codex";
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (is_executable_file(bundle_program)) return bundle_program.string();
  return "codex";
}

std::string resolve_codex_program() {
  return resolve_codex_program_from(std::getenv("PATH"),
                                    std::filesystem::path(kCodexBundleProgram));
}

}  // namespace nolva::platform
