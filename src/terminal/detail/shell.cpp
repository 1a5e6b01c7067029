#include "terminal/detail/shell.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

namespace nolva::terminal::detail {

namespace {

// They describe the terminal the daemon was started from, not ours.
constexpr std::array<std::string_view, 8> kRemoved = {
    "TERMINFO",
    "TERMINFO_DIRS",
    "TERM_PROGRAM_VERSION",
    "GHOSTTY_BIN_DIR",
    "GHOSTTY_RESOURCES_DIR",
    "GHOSTTY_SHELL_FEATURES",
    "TMUX",
    "TMUX_PANE",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSet = {{
    {"TERM", "xterm-256color"},
    {"COLORTERM", "truecolor"},
    {"TERM_PROGRAM", "Nolva"},
}};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string shell_program(const char* shell_variable) {
  return shell_variable != nullptr ? std::string(shell_variable) : std::string("/bin/sh");
}

std::vector<std::string> shell_environment(const char* const* environment) {
  std::vector<std::string> env;
  for (const char* const* e = environment; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (std::string_view name : kRemoved) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
  }
  for (const auto& setting : kSet) {
    // A named copy: lambdas cannot capture structured bindings under clang 14.
    std::string_view name = setting.first;
    std::string entry = std::string(name) + "=" + std::string(setting.second);
    auto same = [&](const std::string& e) { return name_of(e) == name; };
    auto it = std::find_if(env.begin(), env.end(), same);
    if (it == env.end()) {
      env.push_back(std::move(entry));
      continue;
    }
    *it = std::move(entry);
    // A doubled entry would leave the child to pick one of two values.
    env.erase(std::remove_if(std::next(it), env.end(), same), env.end());
  }
  return env;
}

std::uint32_t layer_exit_code(const platform::ExitStatus& status) {
  auto value = static_cast<std::uint32_t>(status.value);
  return status.kind == platform::ExitStatus::Kind::Signaled ? 128u + value : value;
}

std::optional<std::int32_t> exit_code_from(std::uint32_t code) {
  if (code > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(code);
}

}  // namespace nolva::terminal::detail
