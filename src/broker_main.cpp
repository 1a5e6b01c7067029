// nolva-broker: hands the arguments to the broker service's command line.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "broker/broker.hpp"

int main(int argc, char** argv) {
  // A peer that goes away mid-write is an error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return nolva::broker::run_command_line(arguments, std::cout, std::cerr);
}
