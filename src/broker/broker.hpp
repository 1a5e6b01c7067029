#pragma once

// nolva-broker: the broker that daemons connect to and that the user's interfaces (the
// browser console, scripts) talk through. serve, add-machine, add-ui, list, revoke.

#include <ostream>
#include <string>
#include <vector>

namespace nolva::broker {

/// Runs the command line (without the program name), writing what a command prints to `out`
/// and its errors and notes to `err`; returns the exit status: 0 success, 1 failure (the
/// reason on `err`), 2 usage error. `--help` (or `-h`) after a command prints that command's
/// usage on `out`.
int run_command_line(const std::vector<std::string>& arguments, std::ostream& out,
                     std::ostream& err);

}  // namespace nolva::broker
