#include "codex_app_server/detail/interim.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace nolva::codex_app_server::detail {

namespace {
bool executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}
}  // namespace

std::string resolve_codex_program() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (executable_file((dir.empty() ? std::string(".") : dir) + "/codex")) return "codex";
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const std::string app = "/Applications/Codex.app/Contents/Resources/codex";
  if (executable_file(app)) return app;
  return "codex";
}

}  // namespace nolva::codex_app_server::detail
