#include "broker/broker.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "broker/detail/accounts.hpp"
#include "broker/detail/cluster_accounts.hpp"
#include "broker/detail/cluster_records.hpp"
#include "broker/detail/presence.hpp"
#include "broker/detail/secrets.hpp"
#include "broker/detail/server.hpp"
#include "bus/bus.hpp"
#include "config/config.hpp"
#include "platform/unique_fd.hpp"

namespace nolva::broker {
namespace {

namespace fs = std::filesystem;
using namespace detail;

// Each command's usage lines, as the general usage lists them, and what it does.
struct CommandHelp {
  std::string_view name;
  std::string_view usage;
  std::string_view about;
};

constexpr CommandHelp kCommands[] = {
    {"serve",
     "  nolva-broker serve [--listen HOST:PORT] [--public-url URL] [--tls-cert PEM --tls-key PEM]\n"
     "                     [--state DIR] [--insecure-listen] [--max-connections N]\n"
     "                     [--max-connections-per-user N] [--max-handshakes-per-address N]\n"
     "                     [--proxy-protocol]\n"
     "                     [--cluster URL[,URL...] --node ID [--cluster-credentials FILE]\n"
     "                      [--cluster-ca PEM]]\n",
     "Serves daemons on /daemon and consoles on /ui and /, from the state folder DIR\n"
     "(default: $XDG_STATE_HOME/nolva-broker, else ~/.local/state/nolva-broker).\n"
     "With --cluster, serves as node ID of a cluster of brokers sharing the NATS servers at\n"
     "URL (nats:// or tls://, JetStream enabled); every node serves every user.\n"
     "With --proxy-protocol, every connection must begin with the PROXY protocol header (v1 or\n"
     "v2) of a TCP load balancer, whose client's address then counts; let only it reach the port.\n"},
    {"add-machine",
     "  nolva-broker add-machine --user USER [--name NAME] [--broker-url URL] [--state DIR]\n"
     "                           [--nolva-config DIR] [--force] [CLUSTER]\n",
     "Registers a machine for USER and prints its id; writes the daemon's credentials.json and\n"
     "the broker URL into its settings.json (--nolva-config, default ~/.config/nolva).\n"},
    {"add-ui",
     "  nolva-broker add-ui --user USER [--public-url URL] [--state DIR] [CLUSTER]\n",
     "Makes a console token for USER and prints the login link that carries it; the token is\n"
     "shown this once and valid until revoked.\n"},
    {"list",
     "  nolva-broker list [--state DIR] [CLUSTER]\n",
     "Lists the users, the machines (online or offline while a broker serves the folder) and\n"
     "the console tokens.\n"},
    {"revoke",
     "  nolva-broker revoke (--machine ID | --ui ID) [--state DIR] [CLUSTER]\n",
     "Removes a machine or a console token; a serving broker closes what rests on it.\n"},
    {"import",
     "  nolva-broker import --cluster URL[,URL...] [--cluster-credentials FILE] [--cluster-ca PEM]\n"
     "                      [--state DIR]\n",
     "Copies the state folder's machines and console tokens into the cluster's accounts, to move\n"
     "a one-node broker to a cluster. Only their digests are copied, so every daemon's credential\n"
     "and every login link keeps working; browsers log in again. A record the cluster already\n"
     "holds is skipped; one it holds different under the same id stops the import before\n"
     "anything is written.\n"},
};

// What CLUSTER stands for in the usage of the commands that edit the accounts.
constexpr std::string_view kClusterUsage =
    "where CLUSTER is --cluster URL[,URL...] [--cluster-credentials FILE] [--cluster-ca PEM]:\n"
    "the cluster's accounts on its NATS servers instead of the state folder's.\n";

// Said under the usage of every command that takes --cluster.
constexpr std::string_view kClusterSecretUsage =
    "The bus's credentials go in FILE (a NATS .creds file), never in a URL: the command line\n"
    "is visible to every local user.\n";

std::string usage_text() {
  std::string text = "usage:\n";
  for (const CommandHelp& command : kCommands) text += command.usage;
  text += kClusterUsage;
  text += kClusterSecretUsage;
  return text;
}

std::string command_help_text(const CommandHelp& command) {
  std::string text = "usage:\n";
  text += command.usage;
  text += '\n';
  text += command.about;
  if (command.usage.find("[CLUSTER]") != std::string_view::npos) text += kClusterUsage;
  if (command.usage.find("--cluster") != std::string_view::npos || command.usage.find("CLUSTER") != std::string_view::npos)
    text += kClusterSecretUsage;
  return text;
}

// Where a URL's user and password (or token) stand, "user:pass@" of "nats://user:pass@host":
// [from, to) with `to` past the '@'; from == to when it has none. Up to the last '@', since a
// password may hold '@' or '/' unescaped and a bus URL has no path.
std::pair<std::size_t, std::size_t> url_secret(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < from) return {from, from};
  return {from, at + 1};
}

// `--cluster`'s value as a message may show it: every URL's user and password (or token)
// replaced by "***".
std::string shown_urls(std::string_view text) {
  std::string shown;
  for (;;) {
    auto comma = text.find(',');
    std::string_view url = text.substr(0, comma);
    auto [from, to] = url_secret(url);
    shown += from == to ? std::string(url) : std::string(url.substr(0, from)) + "***@" + std::string(url.substr(to));
    if (comma == std::string_view::npos) return shown;
    shown += ',';
    text = text.substr(comma + 1);
  }
}

bool urls_carry_secret(std::string_view text) { return shown_urls(text) != text; }

// "nats://h1:4222,tls://h2:4222": the servers, or nothing when one is not a nats:// or tls://
// URL.
std::optional<std::vector<std::string>> cluster_urls(std::string_view text) {
  std::vector<std::string> servers;
  for (;;) {
    auto comma = text.find(',');
    std::string_view url = text.substr(0, comma);
    auto scheme = url.find("://");
    if (!(url.starts_with("nats://") || url.starts_with("tls://")) || url.size() == scheme + 3) return std::nullopt;
    servers.emplace_back(url);
    if (comma == std::string_view::npos) return servers;
    text = text.substr(comma + 1);
  }
}

// A command's way to a cluster's buckets: blocking calls on a loop of its own.
class ClusterAccounts {
 public:
  static Result<std::unique_ptr<ClusterAccounts>, std::string> open(const std::vector<std::string>& servers,
                                                                     const std::string& credentials,
                                                                     const std::string& ca) {
    auto cluster = std::unique_ptr<ClusterAccounts>(new ClusterAccounts);
    bus::NatsOptions nats;
    nats.servers = servers;
    nats.name = "nolva-broker command";
    nats.credentials_file = credentials;
    nats.ca_file = ca;
    auto connected = bus::connect_nats(cluster->loop_, nats, {});
    if (!connected) return connected.error().message();
    cluster->bus_ = std::move(*connected);
    auto bucket = open_bucket(*cluster->bus_, accounts_bucket_options());
    if (!bucket) return bucket.error().message();
    cluster->accounts_ = std::move(*bucket);
    return cluster;
  }

  /// Writes `value` under `key`, or erases the key when there is no value; the error's text.
  std::optional<std::string> write(const std::string& key, std::optional<std::string> value) {
    std::optional<std::optional<bus::BusError>> result;
    auto done = [&](std::optional<bus::BusError> error) { result = std::move(error); };
    if (value) {
      accounts_->put(key, std::move(*value), done);
    } else {
      accounts_->erase(key, done);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    loop_.restart();
    auto busy = boost::asio::make_work_guard(loop_);  // the completion comes from another thread
    while (!result && std::chrono::steady_clock::now() < deadline) loop_.run_one_for(std::chrono::milliseconds(100));
    if (!result) return "bus request failed: no answer in 10 s";
    if (*result) return (*result)->message();
    return std::nullopt;
  }
  Result<bool, std::string> exists(const std::string& key) {
    auto entry = accounts_->get(key);
    if (!entry) return entry.error().message();
    return entry->has_value();
  }
  Result<Accounts, std::string> read() {
    auto entries = accounts_->entries();
    if (!entries) return entries.error().message();
    AccountsMirror mirror;
    for (const auto& entry : *entries) mirror.apply(entry);
    return mirror.accounts();
  }
  /// The records' texts by key.
  Result<std::map<std::string, std::string, std::less<>>, std::string> values() {
    auto entries = accounts_->entries();
    if (!entries) return entries.error().message();
    std::map<std::string, std::string, std::less<>> values;
    for (auto& entry : *entries)
      if (!entry.deleted) values.emplace(std::move(entry.key), std::move(entry.value));
    return values;
  }
  /// Machines online somewhere in the cluster: on a node whose liveness key is still there.
  /// Nodes erase the entries of a node they take for dead, but with none left alive to do so
  /// the entries stay, while the dead node's key expires.
  Result<std::set<std::string>, std::string> online() {
    auto nodes_bucket = open_bucket(*bus_, nodes_bucket_options());
    if (!nodes_bucket) return nodes_bucket.error().message();
    auto nodes = (*nodes_bucket)->entries();
    if (!nodes) return nodes.error().message();
    std::set<std::string, std::less<>> live;
    for (const auto& entry : *nodes)
      if (!entry.deleted) live.insert(entry.key);
    auto bucket = open_bucket(*bus_, presence_bucket_options());
    if (!bucket) return bucket.error().message();
    auto entries = (*bucket)->entries();
    if (!entries) return entries.error().message();
    std::set<std::string> online;
    for (const auto& entry : *entries)
      if (auto machine = decode_machine_presence(entry.value); machine && live.contains(machine->node))
        online.insert(machine->machine);
    return online;
  }

 private:
  ClusterAccounts() = default;
  boost::asio::io_context loop_;
  std::unique_ptr<bus::Bus> bus_;
  std::unique_ptr<bus::Bucket> accounts_;
};

constexpr std::string_view kDefaultBrokerUrl = "ws://127.0.0.1:8787/daemon";
constexpr std::string_view kDefaultPublicUrl = "http://127.0.0.1:8787";

// Anywhere after the command, as nolvad takes it.
bool is_help_word(std::string_view arg) { return arg == "--help" || arg == "-h"; }

struct UsageError {
  std::string message;
};

// Options of one command: which take a value, which are flags.
struct Parsed {
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
  std::optional<std::string> value(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

std::optional<UsageError> parse(const std::vector<std::string>& args, std::size_t from,
                                std::initializer_list<std::string_view> with_value,
                                std::initializer_list<std::string_view> flags, Parsed& out) {
  for (std::size_t i = from; i < args.size(); ++i) {
    std::string_view arg = args[i];
    bool takes_value = std::find(with_value.begin(), with_value.end(), arg) != with_value.end();
    bool is_flag = std::find(flags.begin(), flags.end(), arg) != flags.end();
    if (!takes_value && !is_flag) return UsageError{"unknown argument: " + std::string(arg)};
    if (is_flag) {
      out.flags.emplace(arg);
      continue;
    }
    if (i + 1 >= args.size()) return UsageError{std::string(arg) + " needs a value"};
    if (out.values.count(arg)) return UsageError{std::string(arg) + " given twice"};
    out.values.emplace(std::string(arg), args[++i]);
  }
  return std::nullopt;
}

// The commands, writing to the streams they are given.
class Commands {
 public:
  Commands(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  int usage(const UsageError& error) {
    err_ << "nolva-broker: " << error.message << "\n" << usage_text();
    return 2;
  }

  int fail(std::string_view message) {
    err_ << "nolva-broker: " << message << "\n";
    return 1;
  }

  Result<fs::path, StateError> state_dir(const Parsed& parsed) {
    if (auto dir = parsed.value("--state"))
      return Result<fs::path, StateError>(boost::system::in_place_value, fs::path(*dir));
    return default_state_dir();
  }

  std::string trim_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }

  int serve_command(const std::vector<std::string>& args) {
    Parsed parsed;
    if (auto e = parse(args, 1, {"--listen", "--public-url", "--tls-cert", "--tls-key", "--state",
                                 "--max-connections", "--max-connections-per-user",
                                 "--max-handshakes-per-address", "--cluster", "--node",
                                 "--cluster-credentials", "--cluster-ca"},
                       {"--insecure-listen", "--proxy-protocol"}, parsed))
      return usage(*e);
    ServeOptions options;
    struct Cap {
      std::string_view option;
      std::size_t& value;
    };
    for (const Cap& cap : {Cap{"--max-connections", options.max_connections},
                           Cap{"--max-connections-per-user", options.max_connections_per_user},
                           Cap{"--max-handshakes-per-address", options.max_handshakes_per_address}}) {
      auto text = parsed.value(cap.option);
      if (!text) continue;
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
      if (ec != std::errc{} || end != text->data() + text->size() || n == 0)
        return usage({std::string(cap.option) + " wants a positive whole number, not " + *text});
      cap.value = n;
    }
    if (auto listen = parsed.value("--listen")) {
      auto colon = listen->rfind(':');
      if (colon == std::string::npos) return usage({"--listen wants HOST:PORT"});
      std::string host = listen->substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      std::string_view port_text = std::string_view(*listen).substr(colon + 1);
      unsigned port = 0;
      auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      if (host.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        return usage({"--listen wants HOST:PORT, not " + *listen});
      options.listen_host = host;
      options.listen_port = static_cast<std::uint16_t>(port);
    }
    options.public_url = parsed.value("--public-url");
    if (auto cert = parsed.value("--tls-cert")) options.tls_cert = fs::path(*cert);
    if (auto key = parsed.value("--tls-key")) options.tls_key = fs::path(*key);
    options.insecure_listen = parsed.flags.count("--insecure-listen") > 0;
    options.proxy_protocol = parsed.flags.count("--proxy-protocol") > 0;
    if (auto error = cluster_options(parsed, options)) return usage(*error);
    auto dir = state_dir(parsed);
    if (!dir) return fail(dir.error().message);
    options.state_dir = *dir;
    return serve(options);
  }

  // --cluster and what goes with it.
  std::optional<UsageError> cluster_options(const Parsed& parsed, ServeOptions& options) {
    auto urls = parsed.value("--cluster");
    if (!urls) {
      for (std::string_view alone : {"--node", "--cluster-credentials", "--cluster-ca"})
        if (parsed.value(alone)) return UsageError{std::string(alone) + " goes with --cluster"};
      return std::nullopt;
    }
    ClusterOptions cluster;
    auto servers = cluster_urls(*urls);
    if (!servers) return UsageError{"--cluster wants nats:// or tls:// URLs separated by commas, not " + shown_urls(*urls)};
    cluster.servers = std::move(*servers);
    warn_secret_in_urls(*urls);
    auto node = parsed.value("--node");
    if (!node) return UsageError{"--cluster needs --node ID, the node's own id in the cluster"};
    if (!valid_node_id(*node)) return UsageError{"--node wants 1 to 32 letters, digits or '-', not " + *node};
    cluster.node_id = *node;
    cluster.credentials_file = parsed.value("--cluster-credentials").value_or("");
    cluster.ca_file = parsed.value("--cluster-ca").value_or("");
    options.cluster = std::move(cluster);
    return std::nullopt;
  }

  // For add-machine, add-ui, list and revoke: the cluster's accounts when --cluster is given
  // (null otherwise), or the error to exit with (status 2 for usage, else 1).
  struct ClusterChoice {
    std::unique_ptr<ClusterAccounts> accounts;
    std::optional<int> status;
  };
  ClusterChoice cluster_accounts(const Parsed& parsed) {
    ClusterChoice choice;
    auto urls = parsed.value("--cluster");
    if (!urls) {
      for (std::string_view alone : {"--cluster-credentials", "--cluster-ca"})
        if (parsed.value(alone)) choice.status = usage({std::string(alone) + " goes with --cluster"});
      return choice;
    }
    auto servers = cluster_urls(*urls);
    if (!servers) {
      choice.status = usage({"--cluster wants nats:// or tls:// URLs separated by commas, not " + shown_urls(*urls)});
      return choice;
    }
    warn_secret_in_urls(*urls);
    auto opened = ClusterAccounts::open(*servers, parsed.value("--cluster-credentials").value_or(""),
                                        parsed.value("--cluster-ca").value_or(""));
    if (!opened) {
      choice.status = fail(opened.error());
      return choice;
    }
    choice.accounts = std::move(*opened);
    return choice;
  }

  void warn(std::string_view message) { err_ << "nolva-broker: warning: " << message << "\n"; }

  // Once, when the bus's password or token is on the command line, where `ps` shows it.
  void warn_secret_in_urls(std::string_view urls) {
    if (urls_carry_secret(urls))
      warn("a --cluster URL carries a password or token, which every local user can read in the "
           "process list; give the bus's credentials with --cluster-credentials FILE instead");
  }

  // True while a broker serves `dir`: it holds serve.lock for as long as it runs.
  bool broker_serving(const fs::path& dir) {
    platform::UniqueFd lock(::open((dir / "serve.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    return lock && ::flock(lock.get(), LOCK_SH | LOCK_NB) != 0;
  }

  // A serving broker notices a changed state file within half a second by itself; a SIGHUP
  // makes it reload at once. Sent only while a broker holds serve.lock, to the pid it wrote.
  void notify_serving_broker(const fs::path& dir) {
    if (!broker_serving(dir)) return;
    constexpr std::string_view kLater = "; the serving broker applies the change within a second by itself";
    auto presence = detail::read_presence(dir);
    if (!presence) return warn(presence.error() + std::string(kLater));
    if (::kill(static_cast<pid_t>(presence->pid), SIGHUP) != 0)
      warn("cannot signal the serving broker (pid " + std::to_string(presence->pid) + "): " +
           std::generic_category().message(errno) + std::string(kLater));
  }

  // accounts.json is private to whoever writes it (0600): written by another user than the
  // state folder's owner, it would be unreadable to the broker serving the folder as its owner.
  // Refused before anything is written, naming the user to run as.
  std::optional<std::string> foreign_state(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;  // made by this command, as its owner
    uid_t me = ::geteuid();
    if (st.st_uid == me) return std::nullopt;
    auto name_of = [](uid_t uid) -> std::string {
      long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
      std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
      struct passwd entry {};
      struct passwd* found = nullptr;
      if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
      return "uid " + std::to_string(uid);
    };
    std::string owner = name_of(st.st_uid);
    return dir.string() + " belongs to " + owner + ", and what " + name_of(me) +
           " writes there would be unreadable to it; run this command as " + owner +
           " (sudo -u " + owner + " nolva-broker ...)";
  }

  int add_machine_command(const std::vector<std::string>& args) {
    Parsed parsed;
    if (auto e = parse(args, 1, {"--user", "--name", "--broker-url", "--state", "--nolva-config", "--cluster",
                                 "--cluster-credentials", "--cluster-ca"},
                       {"--force"}, parsed))
      return usage(*e);
    auto user = parsed.value("--user");
    if (!user) return usage({"add-machine needs --user USER"});
    if (!valid_user_id(*user))
      return fail("invalid user id (1 to 64 letters, digits, '.', '_', '-' or '@'): " + *user);
    std::string name;
    if (auto given = parsed.value("--name")) {
      name = *given;
    } else {
      char host[256] = {};
      name = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "machine";
    }
    if (!valid_machine_name(name)) return fail("invalid machine name (1 to 100 characters, no control characters)");
    std::string broker_url = parsed.value("--broker-url").value_or(std::string(kDefaultBrokerUrl));
    if (!broker_url.starts_with("ws://") && !broker_url.starts_with("wss://"))
      return fail("--broker-url must be a ws:// or wss:// URL: " + broker_url);
    auto dir = state_dir(parsed);
    if (!dir) return fail(dir.error().message);
    ClusterChoice cluster = cluster_accounts(parsed);
    if (cluster.status) return *cluster.status;
    if (!cluster.accounts) {
      if (auto refused = foreign_state(*dir)) return fail(*refused);
    }

    fs::path config_dir;
    if (auto given = parsed.value("--nolva-config")) {
      config_dir = *given;
    } else {
      auto default_dir = config::default_config_dir();
      if (!default_dir) return fail(default_dir.error().message());
      config_dir = *default_dir;
    }
    config::NolvaPaths paths(config_dir);
    bool force = parsed.flags.count("--force") > 0;
    auto existing = paths.read_credentials();
    if (existing && *existing && !force)
      return fail(paths.credentials_path().string() + " already exists; give --force to replace it");
    auto settings = paths.read_settings();
    if (!settings) return fail(settings.error().message());

    std::string machine_id = "mach_" + random_hex(8);
    std::string credential = random_hex(32);
    StateDir state(*dir);
    MachineRecord record{machine_id, *user, name, sha256_hex(credential), rfc3339_now()};
    if (cluster.accounts) {
      if (auto error = cluster.accounts->write(machine_account_key(machine_id), encode_record(record)))
        return fail(*error);
    } else {
      auto added = state.update([&](Accounts& accounts) -> std::optional<std::string> {
        accounts.add_machine(record);
        return std::nullopt;
      });
      if (!added) return fail(added.error().message);
    }

    auto undo = [&](const std::string& why) {
      if (cluster.accounts) {
        cluster.accounts->write(machine_account_key(machine_id), std::nullopt);
        return fail(why);
      }
      state.update([&](Accounts& accounts) -> std::optional<std::string> {
        accounts.revoke_machine(machine_id);
        return std::nullopt;
      });
      return fail(why);
    };
    {
      // The same lock the daemon takes when it adds a workspace.
      auto lock = config::lock_settings(paths);
      auto current = paths.read_settings();  // again, under the lock
      if (!current) return undo(current.error().message());
      current->broker_url = broker_url;
      if (auto written = paths.write_settings(*current); !written) return undo(written.error().message());
    }
    config::Credentials credentials{machine_id, *user, std::nullopt, credential};
    if (auto written = paths.write_credentials(credentials); !written) return undo(written.error().message());
    if (!cluster.accounts) notify_serving_broker(*dir);
    out_ << machine_id << "\n";
    return 0;
  }

  int add_ui_command(const std::vector<std::string>& args) {
    Parsed parsed;
    if (auto e = parse(args, 1, {"--user", "--public-url", "--state", "--cluster", "--cluster-credentials",
                                 "--cluster-ca"},
                       {}, parsed))
      return usage(*e);
    auto user = parsed.value("--user");
    if (!user) return usage({"add-ui needs --user USER"});
    if (!valid_user_id(*user))
      return fail("invalid user id (1 to 64 letters, digits, '.', '_', '-' or '@'): " + *user);
    std::string origin = trim_slash(parsed.value("--public-url").value_or(std::string(kDefaultPublicUrl)));
    if (!origin.starts_with("http://") && !origin.starts_with("https://"))
      return fail("--public-url must be an http:// or https:// URL: " + origin);
    auto dir = state_dir(parsed);
    if (!dir) return fail(dir.error().message);
    ClusterChoice cluster = cluster_accounts(parsed);
    if (cluster.status) return *cluster.status;
    std::string token_id = "ui_" + random_hex(8);
    std::string token = random_hex(32);
    UiTokenRecord record{token_id, *user, sha256_hex(token), rfc3339_now()};
    if (cluster.accounts) {
      if (auto error = cluster.accounts->write(token_account_key(token_id), encode_record(record))) return fail(*error);
    } else {
      if (auto refused = foreign_state(*dir)) return fail(*refused);
      auto added = StateDir(*dir).update([&](Accounts& accounts) -> std::optional<std::string> {
        accounts.add_ui_token(record);
        return std::nullopt;
      });
      if (!added) return fail(added.error().message);
      notify_serving_broker(*dir);
    }
    err_ << "console token " << token_id << " for " << *user << " (valid until revoked)\n";
    out_ << origin << "/login?token=" << token << "\n";
    return 0;
  }

  // The machines a broker serving `dir` has online, or nothing when none is serving it or its
  // presence cannot be read.
  std::optional<std::set<std::string>> online_machines(const fs::path& dir) {
    if (!broker_serving(dir)) return std::nullopt;
    auto presence = detail::read_presence(dir);
    if (!presence) {
      warn(presence.error() + "; online status not shown");
      return std::nullopt;
    }
    return std::set<std::string>(presence->online.begin(), presence->online.end());
  }

  int list_command(const std::vector<std::string>& args) {
    Parsed parsed;
    if (auto e = parse(args, 1, {"--state", "--cluster", "--cluster-credentials", "--cluster-ca"}, {}, parsed))
      return usage(*e);
    auto dir = state_dir(parsed);
    if (!dir) return fail(dir.error().message);
    ClusterChoice cluster = cluster_accounts(parsed);
    if (cluster.status) return *cluster.status;
    std::optional<Accounts> accounts;
    std::optional<std::set<std::string>> online;
    if (cluster.accounts) {
      auto read = cluster.accounts->read();
      if (!read) return fail(read.error());
      accounts = std::move(*read);
      auto seen = cluster.accounts->online();
      if (seen) {
        online = std::move(*seen);
      } else {
        warn(seen.error() + "; online status not shown");
      }
    } else {
      auto read = StateDir(*dir).read();
      if (!read) return fail(read.error().message);
      accounts = std::move(*read);
      online = online_machines(*dir);
    }
    for (const auto& user : accounts->users()) out_ << "user " << user << "\n";
    for (const auto& m : accounts->machines()) {
      out_ << "machine " << m.machine_id << " user=" << m.user_id << " name=" << m.name;
      if (online) out_ << (online->count(m.machine_id) ? " online" : " offline");
      out_ << " created=" << m.created_at << "\n";
    }
    for (const auto& t : accounts->ui_tokens())
      out_ << "ui " << t.token_id << " user=" << t.user_id << " created=" << t.created_at << "\n";
    return 0;
  }

  int revoke_command(const std::vector<std::string>& args) {
    Parsed parsed;
    if (auto e = parse(args, 1, {"--machine", "--ui", "--state", "--cluster", "--cluster-credentials", "--cluster-ca"},
                       {}, parsed))
      return usage(*e);
    auto machine = parsed.value("--machine");
    auto ui = parsed.value("--ui");
    if (machine.has_value() == ui.has_value()) return usage({"revoke needs exactly one of --machine ID and --ui ID"});
    auto dir = state_dir(parsed);
    if (!dir) return fail(dir.error().message);
    ClusterChoice cluster = cluster_accounts(parsed);
    if (cluster.status) return *cluster.status;
    if (cluster.accounts) {
      // Every node closes what rests on it as the change reaches it.
      std::string key = machine ? machine_account_key(*machine) : token_account_key(*ui);
      auto exists = cluster.accounts->exists(key);
      if (!exists) return fail(exists.error());
      if (!*exists) return fail(machine ? "no machine " + *machine : "no UI token " + *ui);
      if (auto error = cluster.accounts->write(key, std::nullopt)) return fail(*error);
      out_ << "revoked " << (machine ? *machine : *ui) << "\n";
      return 0;
    }
    if (auto refused = foreign_state(*dir)) return fail(*refused);
    auto removed = StateDir(*dir).update([&](Accounts& accounts) -> std::optional<std::string> {
      std::size_t count = machine ? accounts.revoke_machine(*machine) : accounts.revoke_ui_token(*ui);
      if (count == 0) return machine ? "no machine " + *machine : "no UI token " + *ui;
      return std::nullopt;
    });
    if (!removed) return fail(removed.error().message);
    notify_serving_broker(*dir);
    out_ << "revoked " << (machine ? *machine : *ui) << "\n";
    return 0;
  }

  int import_command(const std::vector<std::string>& args) {
    Parsed parsed;
    if (auto e = parse(args, 1, {"--state", "--cluster", "--cluster-credentials", "--cluster-ca"}, {}, parsed))
      return usage(*e);
    if (!parsed.value("--cluster")) return usage({"import needs --cluster URL[,URL...], the cluster to import into"});
    auto dir = state_dir(parsed);
    if (!dir) return fail(dir.error().message);
    StateDir state(*dir);
    std::error_code ec;
    if (!fs::exists(state.accounts_path(), ec))
      return fail(ec ? state.accounts_path().string() + ": " + ec.message()
                     : "no " + state.accounts_path().string() + ": nothing to import");
    auto accounts = state.read();
    if (!accounts) return fail(accounts.error().message);
    ClusterChoice cluster = cluster_accounts(parsed);
    if (cluster.status) return *cluster.status;
    auto held = cluster.accounts->values();
    if (!held) return fail(held.error());

    // Every record's fate is settled before the first write: a different record under one of
    // the ids leaves the cluster as it was.
    struct Import {
      std::string key;
      std::string value;
      std::string shown;  // "machine <id> user=... name=..." or "ui <id> user=..."
      bool there = false;
    };
    std::vector<Import> imports;
    std::string different;  // their ids
    auto settle = [&](const std::string& id, std::string key, std::string value, std::string shown, auto same) {
      auto found = held->find(key);
      if (found != held->end() && !same(found->second)) different += (different.empty() ? "" : ", ") + id;
      imports.push_back({std::move(key), std::move(value), std::move(shown), found != held->end()});
    };
    for (const auto& m : accounts->machines())
      settle(m.machine_id, machine_account_key(m.machine_id), encode_record(m),
             "machine " + m.machine_id + " user=" + m.user_id + " name=" + m.name,
             [&](std::string_view text) { return decode_machine_record(text) == m; });
    for (const auto& t : accounts->ui_tokens())
      settle(t.token_id, token_account_key(t.token_id), encode_record(t), "ui " + t.token_id + " user=" + t.user_id,
             [&](std::string_view text) { return decode_ui_token_record(text) == t; });
    if (!different.empty())
      return fail("the cluster holds a different record under " + different + "; nothing imported");
    for (auto& import : imports) {
      if (import.there) {
        out_ << "skipped " << import.shown << " (already in the cluster)\n";
        continue;
      }
      if (auto error = cluster.accounts->write(import.key, std::move(import.value)))
        return fail(*error + "; run import again to import the rest");
      out_ << "imported " << import.shown << "\n";
    }
    if (broker_serving(*dir))
      warn("a broker still serves " + dir->string() + ": what changes there from now on stays out of the cluster");
    return 0;
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Commands commands(out, err);
  if (args.empty()) return commands.usage({"a command is required"});
  const std::string& command = args[0];
  if (is_help_word(command) || command == "help") {
    out << usage_text();
    return 0;
  }
  const CommandHelp* known = nullptr;
  for (const CommandHelp& c : kCommands)
    if (c.name == command) known = &c;
  if (!known) return commands.usage({"unknown command: " + command});
  if (std::any_of(args.begin() + 1, args.end(), is_help_word)) {
    out << command_help_text(*known);
    return 0;
  }
  try {
    if (command == "serve") return commands.serve_command(args);
    if (command == "add-machine") return commands.add_machine_command(args);
    if (command == "add-ui") return commands.add_ui_command(args);
    if (command == "list") return commands.list_command(args);
    if (command == "import") return commands.import_command(args);
    return commands.revoke_command(args);
  } catch (const std::exception& e) {
    return commands.fail(e.what());
  }
}

}  // namespace nolva::broker
