#pragma once

// The router of a node in a cluster: local delivery as the single-node router does, plus the
// bus. A node subscribes only to what its own connections need (a user's consoles, a machine's
// daemon, its own node subject), publishes only when presence puts the receivers on another
// node, and keeps an index of the presence bucket (which node routes which machine, which
// nodes hold which user's consoles) that it reads instead of asking the bus.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/detail/cluster_records.hpp"
#include "broker/detail/connections.hpp"
#include "broker/detail/metrics.hpp"
#include "broker/detail/router.hpp"
#include "bus/bus.hpp"

namespace nolva::broker::detail {

struct ClusterSettings {
  std::string node_id;
  /// Now, in RFC 3339 (a machine seen going offline elsewhere is offline since then).
  std::function<std::string()> now;
  /// The clock of the short hints taken from traffic; the steady clock unless a test sets one.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class ClusterRouter final : public Router {
 public:
  /// A console's traffic from another node counts as that node holding the user's consoles
  /// for this long, until the presence bucket says so itself.
  static constexpr std::chrono::seconds kConsoleHint{10};

  /// How often a node writes its liveness key, and how long the others wait for it before
  /// they take the node as dead (its machines offline, its consoles gone).
  static constexpr std::chrono::seconds kBeat{2};
  static constexpr std::chrono::seconds kNodeTimeout{8};

  /// What a user's daemons here may have on the way to one console node before that node says
  /// it took it in: a hold can only stop what is still to come, and without a bound what is
  /// already on the bus would all land in a console's queue. The receiver acknowledges every
  /// kAckEvery bytes.
  static constexpr std::uint64_t kWindow = std::uint64_t{4} << 20;
  static constexpr std::uint64_t kAckEvery = std::uint64_t{256} << 10;

  ClusterRouter(Connections& connections, bus::Bus& bus, bus::Bucket& presence, bus::Bucket& nodes,
                ClusterMetrics& metrics, ClusterSettings settings);
  ClusterRouter(const ClusterRouter&) = delete;
  ClusterRouter& operator=(const ClusterRouter&) = delete;

  /// Subscribes to this node's subject and watches presence; `ready` runs once the bucket's
  /// current entries are in.
  void start(std::function<void()> ready = {});

  /// About once a second: writes this node's liveness when due and takes the nodes not heard
  /// of for kNodeTimeout as dead.
  void tick();
  /// Messages for this node may be gone (dropped as a slow consumer, or sent while it was cut
  /// off): the consoles of users whose traffic crosses nodes are closed, to resynchronise when
  /// they reconnect, and this node's presence is written again at the next tick.
  void bus_lost();
  /// What the bus reports as lost: dropped messages (a slow consumer) are a bus_lost(); any
  /// other failure (a write, a watch) has this node's presence written again at the next
  /// tick, at most once a tick however often writes fail.
  void lost(const bus::BusError& error);
  /// A clean stop: the liveness key goes at once, so the other nodes need not wait it out.
  void leave() { nodes_.erase(settings_.node_id); }

  void listen(RouterEvents& events) override { events_ = &events; }
  void attach(Connection& connection) override;
  void detach(Connection& connection) override;
  void subscribe(Connection& connection, std::string_view machine_id) override;
  std::size_t publish(const Connection& sender, const protocol::RouteTarget& target,
                      const std::shared_ptr<const std::string>& text) override;
  std::optional<MachineView> machine(std::string_view machine_id) const override;
  bool any_daemon(const Connection& connection) const override;
  void hold(std::string_view user_id) override;
  void release(std::string_view user_id) override;
  bool held_elsewhere(std::string_view user_id) const override {
    return held_by_.contains(user_id) || over_window_.contains(user_id);
  }

  /// Machines online on other nodes, as this node knows them.
  std::size_t remote_machines() const { return remote_machines_.size(); }
  const std::string& node_id() const { return settings_.node_id; }

 private:
  struct LocalMachine {
    Connection* connection = nullptr;  // the routed daemon
    std::size_t routed = 0;            // routed daemons of the machine here (two while replaced)
    bool echoed = false;               // its entry came back through the watch
    std::unique_ptr<bus::Subscription> subscription;
  };
  struct LocalUser {
    std::size_t interfaces = 0;
    std::unique_ptr<bus::Subscription> subscription;
  };
  struct ConsoleNode {
    bool present = false;  // in the presence bucket
    std::chrono::steady_clock::time_point hint_until{};
  };
  struct Seen {  // what a key named when it was last written, for its deletion
    bool machine = false;
    std::string id;  // machine id, or the user id of a console key
    std::string node;
  };

  void on_bus(std::string_view subject, std::string_view data);
  /// `numbered`: its number is still to be checked (not so for one put back from chunks).
  void on_message(std::string_view subject, std::string_view data, bool numbered);
  /// `last`: the number of this node's last message on the subject, moved past what goes out.
  void publish_data(const std::string& subject, const std::string& data, std::uint64_t& last);
  std::uint64_t& last_sent(const std::string& subject);
  /// False for a message to drop (one had already); a gap closes what it was for first.
  bool in_order(std::string_view origin, std::string_view instance, std::string_view subject, std::uint64_t seq);
  void gap(std::string_view origin, std::string_view subject, std::uint64_t missing);
  /// Nothing the node's consoles asked holds daemons back here any more, nor waits for its acks.
  void drop_holds_of(const std::string& node_id);
  void on_presence(const bus::Entry& entry);
  void machine_written(const std::string& key, MachinePresenceValue value);
  void machine_erased(const std::string& machine_id);
  void console_written(ConsolePresenceValue value);
  void console_erased(const std::string& user_id, const std::string& node_id);
  void put_machine(const Connection& daemon);
  void beat();
  void on_node(const bus::Entry& entry);
  /// A node named by presence is alive until it is kNodeTimeout late.
  void heard_of(const std::string& node_id);
  void node_dead(const std::string& node_id);
  bool consoles_elsewhere(const std::string& user_id);
  void send_control(std::string_view node_id, std::string_view user_id, BusHeader::Control control,
                    std::uint64_t bytes = 0);
  /// The window: bytes of the user's daemons sent to a console node, and taken in from one.
  void count_sent(const std::string& user_id, std::string_view node_id, std::size_t bytes);
  void count_taken(const std::string& origin, const std::string& user_id, std::size_t bytes);
  void acknowledged(const std::string& user_id, const std::string& node_id, std::uint64_t bytes);
  /// Nothing more is to be acknowledged by the node (gone, its consoles gone, or messages lost).
  void forget_window(const std::string& node_id, const std::string* user_id = nullptr);
  void settle_window(const std::string& user_id);
  void on_control(const BusHeader& header);
  void send(const std::string& subject, const Connection& sender, const protocol::RouteTarget& target,
            const std::string& text);
  void forget_remote(const std::string& machine_id);
  void count_presence() { metrics_.presence_machines = remote_machines_.size() + local_machines_.size(); }
  /// Tells the hub when what consoles see of a machine changed.
  void changed_since(const std::string& user_id, std::string_view machine_id, bool online_before,
                     const std::string& since_before);

  Connections& connections_;
  bus::Bus& bus_;
  bus::Bucket& presence_;
  bus::Bucket& nodes_;
  ClusterSettings settings_;
  RouterEvents* events_ = nullptr;
  bool ready_ = false;  // the bucket's current entries are in
  ClusterMetrics& metrics_;
  std::unique_ptr<bus::Subscription> node_subscription_;
  std::unique_ptr<bus::Subscription> presence_watch_;
  std::unique_ptr<bus::Subscription> nodes_watch_;
  StringMap<std::chrono::steady_clock::time_point> nodes_seen_;  // other nodes, last heard of
  std::optional<std::chrono::steady_clock::time_point> last_beat_;
  bool rewrite_ = false;
  StringMap<LocalMachine> local_machines_;
  StringMap<LocalUser> local_users_;
  StringMap<MachinePresenceValue> remote_machines_;  // by machine id
  StringMap<StringMap<std::size_t>> remote_daemons_;  // user -> node -> machines online there
  StringMap<StringMap<ConsoleNode>> console_nodes_;    // user -> other node -> its consoles
  StringMap<Seen> seen_;                               // by presence key
  struct Assembly {  // a chunked message coming in from one node
    std::uint64_t id = 0;
    std::size_t next = 0;
    std::size_t count = 0;
    std::string data;
  };
  StringMap<Assembly> assembling_;  // by origin
  std::string instance_ = new_bus_instance();
  StringMap<std::uint64_t> sent_;  // by subject: this run's last message on it
  BusSequences received_;
  std::uint64_t chunked_ = 0;       // ids of this node's chunked messages
  StringMap<StringMap<bool>> holding_;  // user -> nodes told that consoles here hold its daemons
  StringMap<StringMap<bool>> held_by_;  // user -> nodes whose consoles hold its daemons here
  StringMap<StringMap<std::uint64_t>> unacked_;  // user -> console node -> bytes not yet acknowledged
  StringMap<bool> over_window_;                  // users whose daemons wait for an ack
  StringMap<StringMap<std::uint64_t>> taken_;    // origin -> user -> bytes taken in, to acknowledge
};

}  // namespace nolva::broker::detail
