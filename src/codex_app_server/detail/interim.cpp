#include "codex_app_server/detail/interim.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

namespace nolva::codex_app_server::detail {

std::string workspace_id(std::string_view machine_id, const std::filesystem::path& root) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
  };
  mix(machine_id);
  mix("\xff");
  mix(root.native());
  mix("\xff");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "workspace_";
  for (int shift = 60; shift >= 0; shift -= 4) id += kHex[(hash >> shift) & 0xf];
  return id;
}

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
