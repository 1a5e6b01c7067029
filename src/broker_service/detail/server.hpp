#pragma once

// `nolva-broker serve`: the HTTP, WebSocket and TLS server on one io_context thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nolva::broker_service::detail {

struct ServeOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8787;
  std::optional<std::string> public_url;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::filesystem::path state_dir;
  bool insecure_listen = false;
};

/// Serves until SIGINT or SIGTERM; the exit status (0 after a signal, 1 when it cannot start,
/// with the reason on standard error).
int serve(const ServeOptions& options);

}  // namespace nolva::broker_service::detail
