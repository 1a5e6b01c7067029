#pragma once

// `nolva-broker serve`: the HTTP, WebSocket and TLS server on one io_context thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nolva::broker::detail {

/// A node of a cluster: the NATS servers of its bus and the node's own id.
struct ClusterOptions {
  std::vector<std::string> servers;  // nats://host:port or tls://host:port
  std::string node_id;
  std::string credentials_file;  // optional
  std::string ca_file;           // optional
};

struct ServeOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8787;
  std::optional<std::string> public_url;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::filesystem::path state_dir;
  bool insecure_listen = false;
  // Every connection begins with a PROXY protocol header from a TCP load balancer, naming the
  // client whose address then stands for the connection's.
  bool proxy_protocol = false;
  // Caps, each refused at the handshake with 503. The total is also held to three quarters of
  // the descriptor limit, so plain HTTP requests and /healthz keep descriptors to work with.
  std::size_t max_connections = 10000;           // WebSocket connections, all users
  std::size_t max_connections_per_user = 2000;   // a user's daemons and interfaces together
  std::size_t max_handshakes_per_address = 64;   // connections of one address not yet upgraded
  std::optional<ClusterOptions> cluster;          // absent: a single node, no bus
};

/// Serves until SIGINT or SIGTERM; the exit status (0 after a signal, 1 when it cannot start,
/// with the reason on standard error).
int serve(const ServeOptions& options);

}  // namespace nolva::broker::detail
