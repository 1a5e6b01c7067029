#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket must fail with an error, not kill the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return nolva::cli::run_nolvad_args(arguments, std::cout, std::cerr);
}
