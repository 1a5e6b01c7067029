#pragma once

// The real nolva-broker as a child process on a free loopback port, over a state folder of
// its own: started, onboarded through its own commands (or, for thousands of machines, by
// writing its accounts file directly), and stopped by its process id when dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/running_daemon.hpp"

namespace nolva::test {
class TestCa;
}

namespace nolva::testing {

class BrokerProcess {
 public:
  struct Options {
    std::filesystem::path binary;  // the built nolva-broker
    std::filesystem::path state;   // the state folder (--state); need not exist yet
    std::filesystem::path home;    // HOME of the serving broker and of commands given none
  };
  /// One command run to its end.
  struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
  };
  /// An onboarded machine: the id add-machine printed and the credential it wrote.
  struct Machine {
    ToolRun run;
    std::string id;
    std::string credential;
  };
  /// A console token: its id and the secret of its login URL.
  struct Token {
    ToolRun run;
    std::string id;
    std::string secret;
  };
  /// A machine written straight into the accounts file.
  struct Account {
    std::string user;
    std::string machine_id;
    std::string credential;
  };

  explicit BrokerProcess(Options options);
  ~BrokerProcess();
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  /// Runs `nolva-broker <arguments> --state <state>` with HOME `home` (the broker's when empty).
  ToolRun tool(std::vector<std::string> arguments, const std::filesystem::path& home = {}) const;

  /// Starts `serve` on 127.0.0.1:0 with `extra` arguments and waits for its "listening" line;
  /// after the previous one ended, this starts it anew.
  /// `files`: the broker's descriptor limit, soft and hard, set by a shell that then execs it.
  ::testing::AssertionResult serve(std::vector<std::string> extra = {}, std::optional<int> files = std::nullopt);
  /// serve() with a certificate for localhost and 127.0.0.1 issued by `ca`, written to
  /// tls_cert() and tls_key().
  ::testing::AssertionResult serve_tls(const test::TestCa& ca, std::vector<std::string> extra = {});
  /// SIGTERM, then waits; the exit status, or nothing when it did not end in `timeout`.
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool serving() const { return process_ != nullptr; }
  RunningDaemon& process() { return *process_; }
  int pid() const { return process_ ? process_->pid() : -1; }
  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>" or "https://...", as the broker announced it.
  const std::string& origin() const { return origin_; }
  /// What add-machine is told to point daemons at.
  std::string daemon_url() const;
  std::filesystem::path tls_cert() const { return options_.state.parent_path() / "broker-cert.pem"; }
  std::filesystem::path tls_key() const { return options_.state.parent_path() / "broker-key.pem"; }
  const std::filesystem::path& state() const { return options_.state; }

  /// How often the serving broker has reloaded its state, and a wait for `count` reloads.
  std::size_t reloads() const;
  ::testing::AssertionResult wait_reloads(std::size_t count);

  /// add-machine for `user` with HOME `home`; when serving, waits for the reload it causes.
  Machine add_machine(const std::string& user, const std::filesystem::path& home,
                      const std::string& name = {});
  /// add-ui for `user` (with `public_url` when given); when serving, waits for the reload.
  Token add_ui(const std::string& user, const std::string& public_url = {});

  /// `count` machines spread over `users` users ("user0"...), written to the accounts file
  /// through the broker's own encoder instead of `count` add-machine runs (each of which
  /// syncs the file). Replaces the file; when serving, signals the broker and waits for it
  /// to report the machines.
  std::vector<Account> write_accounts(int count, int users, const std::vector<std::string>& ui_secrets = {});

 private:
  Options options_;
  std::unique_ptr<RunningDaemon> process_;
  std::uint16_t port_ = 0;
  std::string origin_;
};

/// The machines' path of a broker for `account` ("/daemon?kind=daemon&userId=...").
std::string daemon_target(const BrokerProcess::Account& account);

}  // namespace nolva::testing
