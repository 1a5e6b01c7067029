#pragma once

// nolva-broker: the broker that daemons connect to and that the user's interfaces (the
// browser console, scripts) talk through. serve, add-machine, add-ui, list, revoke.

#include <string>
#include <vector>

namespace nolva::broker {

/// Runs the command line (without the program name); the process's exit status:
/// 0 success, 1 failure (the reason on standard error), 2 usage error.
int run_command_line(const std::vector<std::string>& arguments);

}  // namespace nolva::broker
