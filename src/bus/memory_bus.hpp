#pragma once

// Nodes of one process sharing subjects and buckets, for tests: a MemoryBusServer stands for
// the NATS cluster and hands out one Bus per node. It behaves as the NATS bus does where the
// broker can tell (subject wildcards, bucket revisions, watches, expiry by age, delete
// markers, publishes held while a node is disconnected) and lets a test cause the faults a
// real cluster has: a node cut off and back, messages to a node dropped.
//
// Thread-safe: nodes may run on different io_contexts and threads. Every callback is posted
// to its node's loop and runs only while the Bus (and the Subscription or Bucket it belongs
// to) still exists.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bus/bus.hpp"

namespace nolva::bus {

namespace detail {
struct MemoryState;
}

class MemoryBusServer {
 public:
  enum class Clock {
    Real,    // entries expire as time passes (a thread of the server's own wakes for them)
    Manual,  // time stands still until advance()
  };

  /// `max_payload`: the largest message published, as a NATS server's (1 MiB by default).
  explicit MemoryBusServer(Clock clock = Clock::Real, std::size_t max_payload = std::size_t{1} << 20);
  /// Buses handed out may outlive the server: they keep working, but nothing expires any more.
  ~MemoryBusServer();
  MemoryBusServer(const MemoryBusServer&) = delete;
  MemoryBusServer& operator=(const MemoryBusServer&) = delete;

  /// One node's bus; its callbacks and `events` run on `loop`. `name` identifies the node to
  /// the fault calls below (several buses may share a name: the calls reach them all).
  std::unique_ptr<Bus> connect(boost::asio::io_context& loop, std::string name, BusEvents events = {});

  /// Cuts the node off, as a lost server connection does: `disconnected` fires; messages for
  /// it are lost; what it publishes is held and sent on reconnect; bucket calls fail; its
  /// watches catch up on reconnect. Nothing happens for a node already cut off.
  void disconnect(const std::string& node);
  /// Ends disconnect(): held publishes go out, watches catch up, then `reconnected` fires.
  void reconnect(const std::string& node);
  /// The next `count` messages for the node are dropped, as a slow consumer's are; `lost`
  /// fires for each.
  void drop_messages(const std::string& node, std::size_t count);
  /// The next `count` messages on `subject` for the node vanish without a word, as they do
  /// when a NATS server dies holding them.
  void lose_messages(const std::string& node, const std::string& subject, std::size_t count);
  /// Clock::Manual: moves time forward and expires every entry whose age is reached.
  void advance(std::chrono::milliseconds by);

  /// What the node has published so far (held messages included).
  std::uint64_t published_by(const std::string& node) const;
  /// The patterns the node is subscribed to now, in the order it subscribed.
  std::vector<std::string> subscriptions_of(const std::string& node) const;

 private:
  std::shared_ptr<detail::MemoryState> state_;
  std::thread expiry_;  // Clock::Real only
};

}  // namespace nolva::bus
