// Entry of the fake app-server until it joins the shared fake `codex` program.
#include <cstdio>
#include <string_view>
#include <vector>

#include "fakes/codex/app_server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "app-server")
    return nolva::fakes::codex::app_server_main(nolva::fakes::codex::Args(args).subspan(1));
  std::fprintf(stderr, "fake codex: unknown subcommand\n");
  return 2;
}
