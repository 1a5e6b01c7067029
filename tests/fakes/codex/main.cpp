// A scripted stand-in for the `codex` program. Tests name the scenario through the
// environment (see fakes/codex_scenario.hpp); the daemon passes its environment on unchanged.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fake_codex.hpp"
#include "fakes/open_fds.hpp"

namespace {

using nolva::fakes::codex::Args;

struct Subcommand {
  std::string_view name;
  int (*run)(Args args);
};

constexpr Subcommand kSubcommands[] = {
    {"exec", nolva::fakes::codex::exec_main},
    {"app-server", nolva::fakes::codex::app_server_main},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  nolva::fakes::codex::record_invocation(args);
  if (!args.empty()) nolva::fakes::record_open_fds("codex-" + std::string(args[0]));
  if (!args.empty()) {
    for (const auto& sub : kSubcommands)
      if (args[0] == sub.name) return sub.run(Args(args).subspan(1));
  }
  std::fprintf(stderr, "fake codex: unknown subcommand\n");
  return 2;
}
