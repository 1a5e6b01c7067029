#pragma once

// A NATS cluster with JetStream for tests and benchmarks: `nats-server` processes on
// 127.0.0.1 (client, route and monitoring ports all free ports of loopback), routed to each
// other, their storage in a temporary folder. Each is stopped by its process id when the
// cluster is dropped. Free of GoogleTest, so benchmarks can use it too.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace nolva::test {

class NatsCluster {
 public:
  struct Options {
    int size = 3;
    /// When set, clients must speak TLS to servers presenting this certificate and key (PEM).
    std::string tls_cert_pem{};
    std::string tls_key_pem{};
    std::chrono::milliseconds deadline = std::chrono::seconds(30);
  };

  /// Starts `size` servers (n1, n2, ...) and waits until they have formed a cluster whose
  /// JetStream has a meta leader; throws std::runtime_error (naming what it waited for, with
  /// the servers' logs) when that does not happen within `deadline`, or when nats-server is
  /// not installed.
  explicit NatsCluster(Options options);
  explicit NatsCluster(int size = 3) : NatsCluster(Options{.size = size}) {}
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  int size() const { return static_cast<int>(servers_.size()); }
  /// "nats://127.0.0.1:<client port>" of server `i` (0-based), "tls://..." with TLS.
  std::string url(int i) const;
  std::vector<std::string> urls() const;
  /// -1 once killed.
  pid_t pid(int i) const;
  /// SIGKILL to server `i`, then reaps it.
  void kill(int i);
  /// Starts server `i` again (same ports and storage) and waits until it is back in the
  /// cluster with a meta leader in sight; throws as the constructor does.
  void restart(int i, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  /// The log of server `i` so far.
  std::string log(int i) const;
  /// Every server's log, headed by its name: what a failed test prints.
  std::string logs() const;

 private:
  struct Server {
    std::string name;
    std::uint16_t client_port = 0;
    std::uint16_t route_port = 0;
    std::uint16_t monitor_port = 0;
    std::filesystem::path config;
    std::filesystem::path log;
    platform::Child process;
  };

  void start(Server& server);
  // Empty when server `i` is routed to every other running server and sees a meta leader;
  // otherwise what is missing.
  std::string not_ready(int i) const;
  std::string health_of(const Server& server) const;
  void wait_ready(const std::vector<int>& which, std::chrono::milliseconds deadline);

  TempDir dir_;
  bool tls_ = false;
  std::vector<Server> servers_;
};

}  // namespace nolva::test
