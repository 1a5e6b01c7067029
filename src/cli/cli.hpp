#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "uplink/uplink.hpp"
#include "platform/result.hpp"

namespace nolva::cli {

/// The whole front end: `arguments` without the program name; returns the exit status
/// (0 success, 1 configuration or broker failure, 2 usage error).
int run_nolvad_args(const std::vector<std::string>& arguments, std::ostream& out,
                    std::ostream& err);

/// Resolves the configuration directory and runs the daemon.
int run_nolvad_run(const uplink::BrokerRunOptions& options, std::ostream& out, std::ostream& err);

Result<uplink::BrokerRunOptions, std::string> parse_broker_run_args(
    const std::vector<std::string>& arguments);
Result<uplink::BrokerSmokeOptions, std::string> parse_broker_smoke_args(
    const std::vector<std::string>& arguments);
Result<std::uint64_t, std::string> parse_hold_seconds(std::string_view text);

/// True when any argument, in any position, is --help, help or -h.
bool broker_run_args_wants_help(const std::vector<std::string>& arguments);
bool broker_smoke_args_wants_help(const std::vector<std::string>& arguments);

std::string help_text(std::string_view name);
std::string version_line(std::string_view name);
std::string broker_run_help_text(std::string_view name);
std::string broker_smoke_help_text(std::string_view name);

}  // namespace nolva::cli
