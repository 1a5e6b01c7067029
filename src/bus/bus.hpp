#pragma once

// The message bus that lets several nolva-broker nodes serve one population: subjects to
// publish on and subscribe to, and replicated key-value buckets (presence, accounts, login
// sessions). Two implementations: `connect_nats` (NATS core and JetStream key-value, through
// the C client) and `MemoryBus` (nodes of one process, for tests).
//
// Threads: the C client calls back on its own threads; a Bus hands every callback to the
// io_context it was made for, so the broker's loop stays single-threaded. Nothing here blocks
// the loop except the calls marked "blocking" (start-up and the command line only).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/result.hpp"

namespace nolva::bus {

struct BusError {
  enum class Kind {
    Connect,   // no server of the cluster could be reached at start
    Bucket,    // a bucket could not be created or bound
    Request,   // a blocking read or write failed (timeout, no responders, ...)
    Closed,    // the bus was closed
  };
  Kind kind;
  std::string detail;  // the client's own text, never a credential

  std::string message() const;
  bool operator==(const BusError&) const = default;
};

/// Unsubscribes (or stops watching) when dropped.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

/// One key's value at a revision; `deleted` for a delete or an expiry (value empty).
struct Entry {
  std::string key;
  std::string value;
  std::uint64_t revision = 0;
  bool deleted = false;
};

struct BucketOptions {
  std::string name;
  std::chrono::milliseconds max_age{0};  // 0: entries never expire
  int replicas = 1;                      // more than the cluster's servers: refused
  bool memory = true;                    // memory storage, else file
  int history = 1;
};

/// Completion of a write that does not block: empty on success, else the error's text.
using Done = std::function<void(std::optional<BusError>)>;

class Bucket {
 public:
  virtual ~Bucket() = default;
  /// Non-blocking writes; `done`, when given, runs on the loop.
  virtual void put(std::string key, std::string value, Done done = {}) = 0;
  virtual void erase(std::string key, Done done = {}) = 0;
  /// Blocking.
  virtual Result<std::optional<Entry>, BusError> get(const std::string& key) = 0;
  virtual Result<std::vector<Entry>, BusError> entries() = 0;
  /// Every current entry first, then every change, on the loop; `ready` runs once the current
  /// entries have all been delivered.
  virtual std::unique_ptr<Subscription> watch(std::function<void(const Entry&)> on_change,
                                              std::function<void()> ready = {}) = 0;
};

/// What happens to the connection, on the loop.
struct BusEvents {
  std::function<void()> disconnected;
  /// Back after a disconnection: messages published to this node meanwhile may be lost.
  std::function<void()> reconnected;
  /// Messages to this node were dropped (slow consumer) or another asynchronous error.
  std::function<void(const BusError&)> lost;
};

class Bus {
 public:
  virtual ~Bus() = default;
  /// Fire and forget; `data` is bytes. While disconnected, publishes are held (NATS: up to
  /// 8 MiB) and sent on reconnect; an invalid subject or a full buffer is reported by `lost`.
  virtual void publish(std::string_view subject, std::string_view data) = 0;
  /// `on_message(subject, data)` on the loop, in the order the server delivered them.
  virtual std::unique_ptr<Subscription> subscribe(
      std::string subject, std::function<void(std::string_view subject, std::string_view data)> on_message) = 0;
  /// The largest `data` publish() carries (the servers' max_payload, 1 MiB by default);
  /// a larger one is reported by `lost` and not sent.
  virtual std::size_t max_payload() const = 0;
  /// Creates the bucket or binds to it. Blocking.
  virtual Result<std::unique_ptr<Bucket>, BusError> bucket(const BucketOptions& options) = 0;
  /// Blocks until the server has seen everything published so far.
  virtual Result<void, BusError> flush(std::chrono::milliseconds timeout) = 0;
};

/// A token for a subject made from any id (a user, a machine, a node): letters, digits, `-`
/// and `_` are kept, every other byte becomes `=` and two upper-case hex digits, and the empty
/// id becomes `=`. Two different ids never give the same token, and no token holds `.`, `*`,
/// `>` or a space.
std::string subject_token(std::string_view id);
/// The same mapping for a key-value key (the characters a key may hold are fewer: the result
/// holds only letters, digits, `-`, `_` and `=`), so `a.b` keys can be built from two ids.
std::string key_token(std::string_view id);

struct NatsOptions {
  std::vector<std::string> servers;  // nats://host:port or tls://host:port
  std::string name;                  // the client name the servers show (the node's id)
  std::string credentials_file;      // a .creds file, optional
  std::string ca_file;               // trust for tls:// servers, optional (system roots otherwise)
  std::chrono::milliseconds connect_timeout{2000};
  /// Bytes of messages waiting for the loop; beyond them messages are dropped and `lost` fires
  /// (once per run of drops), as for a slow consumer.
  std::size_t max_pending_bytes = std::size_t{64} << 20;
};

/// Connects to the first server of `options.servers` that answers; reconnects to any member
/// of the cluster for ever after.
Result<std::unique_ptr<Bus>, BusError> connect_nats(boost::asio::io_context& loop, const NatsOptions& options,
                                                    BusEvents events);

}  // namespace nolva::bus
