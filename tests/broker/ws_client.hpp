#pragma once

// A user interface for the tests: a Beast WebSocket client (plain or TLS) that connects to
// nolva-broker's /ui with the headers a test chooses, and plain HTTP requests.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nolva::test {

struct UiRequest {
  std::uint16_t port = 0;
  std::string target = "/ui";
  std::string host;                  // empty: 127.0.0.1:<port>
  std::map<std::string, std::string> headers;  // Origin, Authorization, Cookie, ...
  std::optional<std::string> ca_pem;  // TLS, trusting this CA
  std::string preamble;              // bytes sent first, before TLS or HTTP (a PROXY protocol header)
};

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

/// One GET (or the given method) over plain TCP or TLS; throws when it cannot connect.
HttpReply http_get(const UiRequest& request, std::string_view method = "GET");

class UiClient {
 public:
  /// Connects; on a refused upgrade, `refused_status()` holds the HTTP status instead.
  explicit UiClient(const UiRequest& request);
  ~UiClient();

  bool connected() const;
  unsigned refused_status() const;
  /// The server certificate of a TLS connection, PEM.
  std::string peer_certificate_pem() const;

  void send(const std::string& text);
  /// The next message, or nothing when none came in time or the connection ended.
  std::optional<boost::json::value> read(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// The next message as it was sent, or nothing when none came in time or the connection ended.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Reads until a message whose content type is `type` (others are skipped and kept in
  /// `skipped`); nothing on timeout or end.
  std::optional<boost::json::value> wait_for(std::string_view type,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// True once the connection has ended (close frame or EOF) within `timeout`; messages read
  /// meanwhile are dropped.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// The close code received, when a close frame ended the connection.
  std::optional<unsigned> close_code() const;

  std::vector<boost::json::value> skipped;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolva::test
