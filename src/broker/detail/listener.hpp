#pragma once

// Accepts connections and hands each to an HTTP connection, plain or over TLS. It holds the
// TLS context (loaded at start, reloaded on SIGHUP), the per-address handshake cap, and a
// reserve descriptor: when descriptors run out it is spent to accept one pending connection
// and answer it 503, rather than leave it in the backlog or spin on accept(). Behind a TCP load
// balancer it first reads the PROXY protocol header naming the client, whose address then
// stands for the connection's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "broker/detail/access.hpp"
#include "broker/detail/caps.hpp"
#include "broker/detail/connection_host.hpp"
#include "broker/detail/metrics.hpp"
#include "broker/detail/proxy_header.hpp"
#include "platform/log_line.hpp"
#include "platform/unique_fd.hpp"

namespace nolva::broker::detail {

/// "host:port", with brackets around an IPv6 host.
std::string authority(const boost::asio::ip::address& address, std::uint16_t port);

class Listener {
 public:
  Listener(ConnectionHost& host, Caps& caps, Metrics& metrics, LogThrottle& throttle);

  /// Loads the certificate chain and key; the error text otherwise.
  std::optional<std::string> use_tls(std::filesystem::path cert, std::filesystem::path key);
  /// Loads them again (SIGHUP); a failure keeps the context in use and is logged.
  void reload_tls();
  bool tls() const { return static_cast<bool>(tls_); }
  /// Every connection must begin with a PROXY protocol header; one without is closed unanswered.
  void require_proxy_header() { proxy_header_ = true; }

  /// Binds and listens; the error text otherwise ("cannot listen on ...: ...").
  std::optional<std::string> listen(const boost::asio::ip::tcp::endpoint& endpoint);
  std::uint16_t port() const;
  void start();
  void stop();

 private:
  void accept();
  void retry_accept();
  using TimePoint = std::chrono::steady_clock::time_point;
  class HeaderRead;
  void serve(boost::asio::ip::tcp::socket socket);
  void proxied(boost::beast::tcp_stream stream, const ProxyHeader& header, const std::string& address,
               std::string remote, CapSlot slot, TimePoint accepted);
  void hand_over(boost::beast::tcp_stream stream, std::string remote, CapSlot slot, TimePoint accepted);
  void refuse_busy(int fd, const std::string& address);
  enum class Shed { One, NonePending, Failed };
  Shed shed_pending();
  void throttled(std::string_view key, platform::LogLine line);
  std::optional<std::string> load_tls(std::shared_ptr<boost::asio::ssl::context>& out) const;

  ConnectionHost& host_;
  Caps& caps_;
  Metrics& metrics_;
  LogThrottle& throttle_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::filesystem::path cert_, key_;
  bool stopped_ = false;
  bool proxy_header_ = false;
  // Kept open to be closed when descriptors run out: room to accept one pending connection
  // and answer it 503 instead of leaving it in the backlog.
  platform::UniqueFd reserve_fd_;
  std::string out_of_descriptors_reply_;  // the 503 written then, prebuilt (plain HTTP only)
  std::string busy_reply_;                // the 503 for too many handshakes from one address
};

}  // namespace nolva::broker::detail
