#include "cli/cli.hpp"

#include <charconv>
#include <optional>

#include "platform/utf8_text.hpp"
#include "config/config.hpp"
#include "platform/escape.hpp"
#include "platform/log_line.hpp"
#include "protocol/protocol.hpp"

namespace nolva::cli {
namespace {

constexpr std::string_view kProgram = "nolvad";
constexpr std::string_view kVersion = NOLVA_VERSION;
constexpr std::string_view kBrokerUrlPrefix = "--broker-url=";
constexpr std::string_view kHoldSecondsPrefix = "--hold-seconds=";

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

/// What a command that only prints produces; one of the two texts is empty.
struct CliOutput {
  std::string out;
  std::string err;
  int status = kSuccess;
};

// A closed or full stream must not change the exit status, so failures are not checked.
void write_text(std::ostream& stream, std::string_view text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

int emit(const CliOutput& output, std::ostream& out, std::ostream& err) {
  if (!output.out.empty()) write_text(out, output.out);
  if (!output.err.empty()) write_text(err, output.err);
  return output.status;
}

bool is_help_word(std::string_view arg) { return arg == "--help" || arg == "help" || arg == "-h"; }
bool is_version_word(std::string_view arg) {
  return arg == "-V" || arg == "version" || arg == "--version";
}

// "--broker-url=--broker-url=x" means "x": every leading copy of the prefix goes.
std::string_view after_prefixes(std::string_view arg, std::string_view prefix) {
  while (arg.starts_with(prefix)) arg.remove_prefix(prefix.size());
  return arg;
}

CliOutput refusal(std::string first_line) {
  return CliOutput{{}, std::move(first_line) + "\n\n" + help_text(kProgram), kUsage};
}

CliOutput usage_error(std::string_view error, const std::string& command_help) {
  std::string text;
  text.reserve(error.size() + command_help.size() + 3);
  text += error;
  text += "\n\n";
  text += command_help;
  text += '\n';
  return CliOutput{{}, std::move(text), kUsage};
}

// The options records are constructible from a string themselves, so errors are built in
// place.
template <class T>
Result<T, std::string> fail(std::string text) {
  return {boost::system::in_place_error, std::move(text)};
}

enum class Command { Run, Smoke };

// The walk both commands share; only broker-smoke knows --hold-seconds. Later occurrences
// replace earlier ones.
Result<uplink::BrokerSmokeOptions, std::string> parse_command_args(
    const std::vector<std::string>& arguments, Command command) {
  using Options = uplink::BrokerSmokeOptions;
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    if (arg == "--broker-url") {
      if (i + 1 >= arguments.size()) return fail<Options>("--broker-url requires a value");
      options.broker_url = arguments[++i];
    } else if (arg.starts_with(kBrokerUrlPrefix)) {
      options.broker_url = std::string(after_prefixes(arg, kBrokerUrlPrefix));
    } else if (command == Command::Smoke && arg == "--hold-seconds") {
      if (i + 1 >= arguments.size()) return fail<Options>("--hold-seconds requires a value");
      auto hold = parse_hold_seconds(arguments[++i]);
      if (!hold) return fail<Options>(hold.error());
      options.hold_seconds = *hold;
    } else if (command == Command::Smoke && arg.starts_with(kHoldSecondsPrefix)) {
      auto hold = parse_hold_seconds(after_prefixes(arg, kHoldSecondsPrefix));
      if (!hold) return fail<Options>(hold.error());
      options.hold_seconds = *hold;
    } else if (is_help_word(arg)) {
      break;
    } else {
      std::string_view name = command == Command::Run ? "run" : "broker-smoke";
      return fail<Options>("unknown " + std::string(name) + " argument: " + std::string(arg));
    }
  }
  return options;
}

int run_broker_smoke(const uplink::BrokerSmokeOptions& options, std::ostream& out,
                     std::ostream& err) {
  auto paths = config::NolvaPaths::from_default_config_dir();
  if (!paths) {
    write_text(err, paths.error().message() + "\n");
    return kFailure;
  }
  auto result = uplink::smoke_connect(options, *paths);
  out.flush();
  if (!result) {
    write_text(err, result.error().message() + "\n");
    return kFailure;
  }
  return kSuccess;
}

}  // namespace

std::string version_line(std::string_view name) {
  std::string line(name);
  line += ' ';
  line += kVersion;
  line += '\n';
  return line;
}

std::string help_text(std::string_view name) {
  std::string n(name);
  return version_line(name) + "\nUsage:\n  " + n + " --version\n  " + n +
         " --protocol-version\n  " + n + " --help\n  " + n + " run [--broker-url <url>]\n  " + n +
         " broker-smoke [--broker-url <url>] [--hold-seconds <seconds>]\n";
}

std::string broker_run_help_text(std::string_view name) {
  std::string n(name);
  return version_line(name) + "\nUsage:\n  " + n +
         " run [--broker-url <url>]\n\nOptions:\n"
         "  --broker-url <url>  WebSocket broker URL. Defaults to settings.json brokerUrl, then "
         "the compiled broker URL.\n";
}

std::string broker_smoke_help_text(std::string_view name) {
  std::string n(name);
  return version_line(name) + "\nUsage:\n  " + n +
         " broker-smoke [--broker-url <url>] [--hold-seconds <seconds>]\n\nOptions:\n"
         "  --broker-url <url>       WebSocket broker URL. Defaults to settings.json brokerUrl, "
         "then the compiled broker URL.\n"
         "  --hold-seconds <seconds> Keep the connection open long enough to inspect it. "
         "Defaults to 5.\n";
}

bool broker_run_args_wants_help(const std::vector<std::string>& arguments) {
  for (const auto& arg : arguments)
    if (is_help_word(arg)) return true;
  return false;
}

bool broker_smoke_args_wants_help(const std::vector<std::string>& arguments) {
  return broker_run_args_wants_help(arguments);
}

Result<std::uint64_t, std::string> parse_hold_seconds(std::string_view text) {
  static const std::string kNotPositive = "--hold-seconds must be a positive integer";
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kNotPositive;
  for (char c : digits)
    if (c < '0' || c > '9') return kNotPositive;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kNotPositive;
  if (value == 0) return std::string("--hold-seconds must be greater than zero");
  return value;
}

Result<uplink::BrokerRunOptions, std::string> parse_broker_run_args(
    const std::vector<std::string>& arguments) {
  auto parsed = parse_command_args(arguments, Command::Run);
  if (!parsed) return fail<uplink::BrokerRunOptions>(parsed.error());
  uplink::BrokerRunOptions options;
  options.broker_url = std::move(parsed->broker_url);
  return options;
}

Result<uplink::BrokerSmokeOptions, std::string> parse_broker_smoke_args(
    const std::vector<std::string>& arguments) {
  return parse_command_args(arguments, Command::Smoke);
}

int run_nolvad_run(const uplink::BrokerRunOptions& options, std::ostream& out, std::ostream& err) {
  auto paths = config::NolvaPaths::from_default_config_dir();
  if (!paths) {
    write_text(err, paths.error().message() + "\n");
    return kFailure;
  }
  auto result = uplink::run(options, *paths);
  if (result) {
    out.flush();
    return kSuccess;
  }
  std::string message = result.error().message();
  // The first line is a log line, so a message with a line break in it stays one line there.
  std::string text = "[daemon] fatal error=";
  platform::append_log_escaped(text, message);
  text += '\n';
  text += message;
  text += '\n';
  write_text(err, text);
  out.flush();
  return kFailure;
}

int run_nolvad_args(const std::vector<std::string>& arguments, std::ostream& out,
                    std::ostream& err) {
  // Every comparison below is on text; bytes that are not UTF-8 name nothing we know.
  for (const auto& arg : arguments) {
    if (platform::check_utf8(arg)) {
      return emit(refusal("unknown argument: " + platform::decode_utf8_lossy(arg)), out, err);
    }
  }

  if (arguments.empty()) return run_nolvad_run({}, out, err);

  const std::string& first = arguments.front();
  std::vector<std::string> rest(arguments.begin() + 1, arguments.end());

  if (first == "run") {
    if (broker_run_args_wants_help(rest)) {
      return emit({broker_run_help_text(kProgram), {}, kSuccess}, out, err);
    }
    auto options = parse_broker_run_args(rest);
    if (!options) {
      return emit(usage_error(options.error(), broker_run_help_text(kProgram)), out, err);
    }
    return run_nolvad_run(*options, out, err);
  }
  if (first == "broker-smoke") {
    if (broker_smoke_args_wants_help(rest)) {
      return emit({broker_smoke_help_text(kProgram), {}, kSuccess}, out, err);
    }
    auto options = parse_broker_smoke_args(rest);
    if (!options) {
      return emit(usage_error(options.error(), broker_smoke_help_text(kProgram)), out, err);
    }
    return run_broker_smoke(*options, out, err);
  }
  if (arguments.size() == 1 && is_help_word(first)) {
    return emit({help_text(kProgram), {}, kSuccess}, out, err);
  }
  if (arguments.size() == 1 && is_version_word(first)) {
    return emit({version_line(kProgram), {}, kSuccess}, out, err);
  }
  if (arguments.size() == 1 && first == "--protocol-version") {
    return emit({std::to_string(protocol::PROTOCOL_VERSION) + "\n", {}, kSuccess}, out, err);
  }
  if (first == "login") return emit(refusal("nolvad does not support login"), out, err);
  return emit(refusal("unknown argument: " + first), out, err);
}

}  // namespace nolva::cli
