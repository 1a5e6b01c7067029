#include "support/broker_process.hpp"

#include <csignal>
#include <cstdio>

#include <boost/json.hpp>

#include "broker/detail/accounts.hpp"
#include "broker/detail/secrets.hpp"
#include "support/fake_broker/test_pki.hpp"
#include "support/processes.hpp"

namespace nolva::testing {

namespace fs = std::filesystem;

namespace {

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

BrokerProcess::BrokerProcess(Options options) : options_(std::move(options)) {}

BrokerProcess::~BrokerProcess() {
  if (process_) stop();
}

BrokerProcess::ToolRun BrokerProcess::tool(std::vector<std::string> arguments, const fs::path& home) const {
  arguments.push_back("--state");
  arguments.push_back(options_.state.string());
  RunningDaemon::Options run_options;
  run_options.program = options_.binary;
  run_options.arguments = std::move(arguments);
  run_options.home = home.empty() ? options_.home : home;
  RunningDaemon run(std::move(run_options));
  ToolRun result;
  result.status = run.wait_exit().value_or(-1);
  // The child may have exited before its last words reached our readers.
  if (result.status != -1) run.wait_output_end();
  result.out = run.stdout_text();
  result.err = run.stderr_text();
  return result;
}

::testing::AssertionResult BrokerProcess::serve(std::vector<std::string> extra, std::optional<int> files) {
  // A broker that has ended may be started again (a restart); one still running may not.
  if (process_ && !process_->wait_exit(std::chrono::milliseconds(0)))
    return ::testing::AssertionFailure() << "the broker is serving already";
  RunningDaemon::Options run_options;
  run_options.program = options_.binary;
  run_options.arguments = {"serve", "--listen", "127.0.0.1:0", "--state", options_.state.string()};
  run_options.arguments.insert(run_options.arguments.end(), extra.begin(), extra.end());
  if (files) {
    run_options.program = "/bin/sh";
    run_options.arguments.insert(run_options.arguments.begin(),
                                 {"-c", "ulimit -n " + std::to_string(*files) + " && exec \"$0\" \"$@\"",
                                  options_.binary.string()});
  }
  run_options.home = options_.home;
  process_ = std::make_unique<RunningDaemon>(std::move(run_options));
  if (auto ready = process_->wait_for_stdout("listening "); !ready) return ready;
  std::string out = process_->stdout_text();
  auto at = out.find("listening ");
  origin_ = out.substr(at + 10, out.find('\n', at) - at - 10);
  port_ = static_cast<std::uint16_t>(std::stoi(origin_.substr(origin_.rfind(':') + 1)));
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult BrokerProcess::serve_tls(const test::TestCa& ca, std::vector<std::string> extra) {
  auto identity = ca.issue("DNS:localhost,IP:127.0.0.1");
  write_file(tls_cert(), identity.cert_pem);
  write_file(tls_key(), identity.key_pem);
  extra.insert(extra.begin(), {"--tls-cert", tls_cert().string(), "--tls-key", tls_key().string()});
  return serve(std::move(extra));
}

std::optional<int> BrokerProcess::stop(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  process_->signal(SIGTERM);
  auto status = process_->wait_exit(timeout);
  if (!status) process_->kill();
  return status;
}

std::string BrokerProcess::daemon_url() const {
  std::string scheme = origin_.rfind("https://", 0) == 0 ? "wss" : "ws";
  return scheme + "://127.0.0.1:" + std::to_string(port_) + "/daemon";
}

std::size_t BrokerProcess::reloads() const {
  return process_ ? count_of(process_->stdout_text(), "state reloaded") : 0;
}

::testing::AssertionResult BrokerProcess::wait_reloads(std::size_t count) {
  if (test::wait_until([&] { return reloads() >= count; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the broker reloaded " << reloads() << " times, not " << count << ":\n"
                                       << process_->stdout_text();
}

BrokerProcess::Machine BrokerProcess::add_machine(const std::string& user, const fs::path& home,
                                                  const std::string& name) {
  std::size_t before = reloads();
  std::vector<std::string> arguments{"add-machine", "--user", user};
  if (!name.empty()) arguments.insert(arguments.end(), {"--name", name});
  arguments.insert(arguments.end(), {"--broker-url", daemon_url()});
  Machine machine;
  machine.run = tool(std::move(arguments), home);
  EXPECT_EQ(machine.run.status, 0) << machine.run.err;
  if (machine.run.status != 0) return machine;
  machine.id = machine.run.out.substr(0, machine.run.out.find('\n'));
  auto credentials = boost::json::parse(read_file(home / ".config/nolva/credentials.json"));
  machine.credential = std::string(credentials.at("credential").as_string());
  if (process_) {
    EXPECT_TRUE(wait_reloads(before + 1));
  }
  return machine;
}

BrokerProcess::Token BrokerProcess::add_ui(const std::string& user, const std::string& public_url) {
  std::size_t before = reloads();
  std::vector<std::string> arguments{"add-ui", "--user", user};
  if (!public_url.empty()) arguments.insert(arguments.end(), {"--public-url", public_url});
  Token token;
  token.run = tool(std::move(arguments));
  EXPECT_EQ(token.run.status, 0) << token.run.err;
  if (token.run.status != 0) return token;
  auto at = token.run.out.find("/login?token=");
  if (at != std::string::npos) token.secret = token.run.out.substr(at + 13, token.run.out.find('\n', at) - at - 13);
  if (auto id = token.run.err.find("ui_"); id != std::string::npos) token.id = token.run.err.substr(id, 19);
  if (process_) {
    EXPECT_TRUE(wait_reloads(before + 1));
  }
  return token;
}

std::vector<BrokerProcess::Account> BrokerProcess::write_accounts(int count, int users,
                                                                  const std::vector<std::string>& ui_secrets) {
  namespace bd = broker::detail;
  bd::Accounts accounts;
  std::vector<Account> written;
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "mach_%016x", static_cast<unsigned>(i));
    Account account{"user" + std::to_string(i % users), id, "credential-" + std::to_string(i) + std::string(40, 'c')};
    accounts.add_machine({account.machine_id, account.user, "box-" + std::to_string(i),
                                 bd::sha256_hex(account.credential), "2026-12-17T00:00:00Z"});
    written.push_back(std::move(account));
  }
  for (std::size_t i = 0; i < ui_secrets.size(); ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "ui_%016zx", i);
    accounts.add_ui_token({id, "user" + std::to_string(i % static_cast<std::size_t>(users)),
                                  bd::sha256_hex(ui_secrets[i]), "2026-12-17T00:00:00Z"});
  }
  fs::create_directories(options_.state);
  fs::permissions(options_.state, fs::perms::owner_all);
  write_file(options_.state / "accounts.json", bd::encode_accounts(accounts));
  if (process_) {
    std::size_t before = reloads();
    process_->signal(SIGHUP);
    EXPECT_TRUE(wait_reloads(before + 1));
  }
  return written;
}

std::string daemon_target(const BrokerProcess::Account& account) {
  return "/daemon?kind=daemon&userId=" + account.user + "&machineId=" + account.machine_id +
         "&credential=" + account.credential;
}

}  // namespace nolva::testing
