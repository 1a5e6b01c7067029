#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_broker/test_pki.hpp"

namespace nolva::test {

/// One thing the test broker saw or did, in the order it happened.
struct BrokerEvent {
  enum class Kind {
    DaemonConnected,  // `text`: the request target; `server_name`, `host`, `header_names`
    UiConnected,      // `text`: the request target
    Refused,          // an upgrade answered 401; `text`: why
    Redirected,       // an upgrade answered 307; `text`: the Location sent
    TlsFailed,        // a TLS handshake failed; `text`: the error
    DaemonText,       // `text`: the message
    DaemonBinary,     // `text`: the message
    DaemonClosed,     // the daemon's close frame: `code` (absent: none), `text`: the reason
    DaemonGone,       // the daemon's connection ended without a close frame; `text`: the error
    DaemonPong,       // `text`: the pong's payload
    UiText,           // a UI's message, relayed to the daemon; `text`: the message
    UiGone,           // a UI's connection ended; `text`: the close reason or the error
    Done,             // a send_* or drop() command has finished; `text`: its name
  };
  Kind kind;
  std::string text;
  std::optional<std::uint16_t> code;
  std::string server_name;                // TLS: the SNI name the client sent, empty if none
  std::string host;                       // connects: the Host header
  std::vector<std::string> header_names;  // connects: the request's header names, in order
};

std::string_view kind_name(BrokerEvent::Kind kind);
/// One line for failure messages (long texts shortened).
std::string describe(const BrokerEvent& event);

/// A WebSocket broker for tests, served by Beast on 127.0.0.1 (a free port by default) from its own
/// thread, plain or TLS. It accepts one daemon (kind=daemon with the expected userId,
/// machineId and credential; others get 401) and any number of user interfaces (kind=ui with
/// the expected userId, and token when set), relays UI messages to the daemon and the daemon's messages to every
/// UI, and records what happens as BrokerEvents. The send_* commands act on the latest daemon
/// connection, in order. Destroying it closes every socket and joins the thread.
class FakeBroker {
 public:
  struct Options {
    std::string user_id = "user-1";
    std::string machine_id = "machine-1";
    std::string credential = "cred-5e3f9a0c7b21d8e4";
    std::optional<TlsIdentity> tls;  // wss:// with this certificate when set
    std::uint16_t port = 0;          // 0: a free port
    int redirects = 0;               // answer the first N upgrade requests with a 307
    std::string redirect_location;   // their Location; empty: "/hop/{n}?{the request's query}"
    bool read_daemon = true;         // false: never read the daemon (a broker that stopped reading)
    /// When set, a user interface must also carry `token=` with this value.
    std::optional<std::string> ui_token;
    /// Called on the broker's thread with each event, right after it is recorded.
    std::function<void(const BrokerEvent&)> on_event;
    /// false: events go only to on_event (a long-running broker keeps no history; wait_for
    /// and events() then see nothing).
    bool keep_events = true;
    /// Set: the daemon's text messages go here, on the broker's thread, and are neither
    /// recorded nor relayed (a consumer of a long stream that must not pile it up).
    std::function<void(const std::string&)> daemon_text_sink;
  };

  FakeBroker();
  explicit FakeBroker(Options options);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  const Options& options() const;
  std::uint16_t port() const;
  /// "ws://127.0.0.1:{port}{path}", or "wss://{host}:{port}{path}" with TLS.
  std::string url(std::string_view path = "/production/", std::string_view host = "127.0.0.1") const;
  /// url() followed by the query a daemon connects with, with the expected values.
  std::string daemon_url(std::string_view path = "/production/",
                         std::string_view host = "127.0.0.1") const;
  /// url() followed by the query of a user interface (with its token when one is set).
  std::string ui_url(std::string_view host = "127.0.0.1") const;

  void send_text(std::string text);
  void send_binary(std::string data);
  void send_ping(std::string payload = {});
  /// A close frame without code or reason.
  void send_close();
  void send_close(std::uint16_t code, std::string reason);
  /// Bytes written straight onto the stream under the WebSocket layer (through TLS when on),
  /// to deliver a frame in pieces. Keep other traffic to the daemon quiet meanwhile.
  void send_raw(std::string bytes);
  /// Closes the daemon's TCP connection without a close frame.
  void drop();

  struct Waited {
    std::optional<BrokerEvent> event;
    std::string seen;  // the events passed over while waiting, or "nothing"
  };
  /// Waits for the next event (after the last one found) that `want` accepts.
  Waited wait_for(const std::function<bool(const BrokerEvent&)>& want,
                  std::chrono::milliseconds timeout);
  /// Everything recorded so far.
  std::vector<BrokerEvent> events() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolva::test
