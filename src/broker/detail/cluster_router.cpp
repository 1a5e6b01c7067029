#include "broker/detail/cluster_router.hpp"

#include <iterator>
#include <type_traits>
#include <vector>
#include <utility>
#include <variant>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include "platform/log_line.hpp"

namespace nolva::broker::detail {

using platform::LogLine;
namespace route = protocol::route;

namespace {

std::string json_string(std::string_view s) { return boost::json::serialize(boost::json::string_view(s)); }

}  // namespace

ClusterRouter::ClusterRouter(Connections& connections, bus::Bus& bus, bus::Bucket& presence, bus::Bucket& nodes,
                             ClusterMetrics& metrics, ClusterSettings settings)
    : connections_(connections), bus_(bus), presence_(presence), nodes_(nodes), settings_(std::move(settings)),
      metrics_(metrics) {
  if (!settings_.clock) settings_.clock = [] { return std::chrono::steady_clock::now(); };
}

void ClusterRouter::start(std::function<void()> ready) {
  auto on_message = [this](std::string_view subject, std::string_view data) { on_bus(subject, data); };
  node_subscription_ = bus_.subscribe(node_subject(settings_.node_id), on_message);
  beat();
  nodes_watch_ = nodes_.watch([this](const bus::Entry& entry) { on_node(entry); });
  presence_watch_ = presence_.watch([this](const bus::Entry& entry) { on_presence(entry); },
                                    [this, ready = std::move(ready)] {
                                      ready_ = true;
                                      if (ready) ready();
                                    });
}

void ClusterRouter::beat() {
  last_beat_ = settings_.clock();
  nodes_.put(settings_.node_id, R"({"node":)" + json_string(settings_.node_id) + "}");
}

void ClusterRouter::tick() {
  auto now = settings_.clock();
  if (rewrite_) {
    // The servers may have lost what this node wrote (a memory bucket) or never got it.
    rewrite_ = false;
    for (const auto& [machine_id, machine] : local_machines_)
      if (machine.connection) put_machine(*machine.connection);
    for (const auto& [user_id, user] : local_users_)
      presence_.put(console_key(user_id, settings_.node_id),
                    encode_presence_value(ConsolePresenceValue{user_id, settings_.node_id}));
    beat();
  }
  if (!last_beat_ || now - *last_beat_ >= kBeat) beat();
  std::vector<std::string> dead;
  for (const auto& [node, seen] : nodes_seen_)
    if (now - seen > kNodeTimeout) dead.push_back(node);
  for (const auto& node : dead) node_dead(node);
}

void ClusterRouter::on_node(const bus::Entry& entry) {
  if (entry.key == settings_.node_id) return;
  if (entry.deleted) {
    if (nodes_seen_.contains(entry.key)) node_dead(entry.key);
    return;
  }
  nodes_seen_[entry.key] = settings_.clock();
}

void ClusterRouter::heard_of(const std::string& node_id) {
  if (!nodes_seen_.contains(node_id)) nodes_seen_[node_id] = settings_.clock();
}

void ClusterRouter::node_dead(const std::string& node_id) {
  nodes_seen_.erase(node_id);
  LogLine("[broker] node gone").kv("node", node_id).emit();
  // Its machines: offline here, and out of the bucket for every node.
  std::vector<std::string> machines;
  for (const auto& [machine_id, value] : remote_machines_)
    if (value.node == node_id) machines.push_back(machine_id);
  for (const auto& machine_id : machines) {
    std::string user_id = remote_machines_.at(machine_id).user;
    std::string since = remote_machines_.at(machine_id).since;
    forget_remote(machine_id);
    connections_.presence_entry(machine_id).since = settings_.now();
    presence_.erase(machine_key(machine_id));
    changed_since(user_id, machine_id, true, since);
  }
  count_presence();
  // Its consoles hold nothing back and receive nothing more.
  for (auto it = console_nodes_.begin(); it != console_nodes_.end();) {
    if (it->second.erase(node_id) > 0) presence_.erase(console_key(it->first, node_id));
    it = it->second.empty() ? console_nodes_.erase(it) : std::next(it);
  }
  for (auto& [user_id, told] : holding_) told.erase(node_id);
  drop_holds_of(node_id);
  received_.forget_origin(node_id);
}

void ClusterRouter::drop_holds_of(const std::string& node_id) {
  std::vector<std::string> released;
  for (auto it = held_by_.begin(); it != held_by_.end();) {
    if (it->second.erase(node_id) > 0 && it->second.empty()) {
      released.push_back(it->first);
      it = held_by_.erase(it);
    } else {
      ++it;
    }
  }
  if (events_)
    for (const auto& user_id : released) events_->released(user_id);
  forget_window(node_id);
}

void ClusterRouter::bus_lost() {
  LogLine("[broker] bus messages may be lost").kv("node", settings_.node_id).emit();
  std::vector<Connection*> consoles;
  for (Connection* c : connections_.all()) {
    if (c->daemon() || !c->routed) continue;
    if (remote_daemons_.contains(c->user_id()) || console_nodes_.contains(c->user_id())) consoles.push_back(c);
  }
  if (events_)
    for (Connection* c : consoles) events_->messages_lost(*c);
  // Acknowledgements may be among what was lost: the windows start afresh.
  std::vector<std::string> nodes;
  for (const auto& [user_id, sent] : unacked_)
    for (const auto& [node, bytes] : sent) nodes.push_back(node);
  for (const auto& node : nodes) forget_window(node);
  rewrite_ = true;
}

void ClusterRouter::lost(const bus::BusError& error) {
  if (error.detail.find("slow consumer") != std::string::npos) {
    bus_lost();
  } else {
    rewrite_ = true;
  }
}

void ClusterRouter::attach(Connection& connection) {
  if (connection.routed) return;
  connections_.route(connection);
  auto on_message = [this](std::string_view subject, std::string_view data) { on_bus(subject, data); };
  if (connection.daemon()) {
    LocalMachine& machine = local_machines_[connection.machine_id()];
    if (machine.routed++ == 0) {
      std::string subject = daemon_subject(connection.user_id(), connection.machine_id());
      received_.forget_subject(subject);
      machine.subscription = bus_.subscribe(subject, on_message);
    }
    machine.connection = &connection;
    machine.echoed = false;
    put_machine(connection);
    count_presence();
  } else {
    LocalUser& user = local_users_[connection.user_id()];
    if (user.interfaces++ == 0) {
      std::string subject = ui_subject(connection.user_id());
      received_.forget_subject(subject);
      user.subscription = bus_.subscribe(subject, on_message);
      presence_.put(console_key(connection.user_id(), settings_.node_id),
                    encode_presence_value(ConsolePresenceValue{connection.user_id(), settings_.node_id}));
    }
  }
}

void ClusterRouter::detach(Connection& connection) {
  if (!connection.routed) return;
  connections_.unroute(connection);
  if (connection.daemon()) {
    auto it = local_machines_.find(connection.machine_id());
    if (it == local_machines_.end()) return;
    LocalMachine& machine = it->second;
    if (machine.connection == &connection) {
      machine.connection = nullptr;
      // Erased unless a newer connection elsewhere already holds the entry.
      if (!remote_machines_.contains(connection.machine_id())) presence_.erase(machine_key(connection.machine_id()));
    }
    if (--machine.routed == 0) {
      local_machines_.erase(it);
      received_.forget_subject(daemon_subject(connection.user_id(), connection.machine_id()));
    }
    count_presence();
  } else {
    auto it = local_users_.find(connection.user_id());
    if (it == local_users_.end()) return;
    if (--it->second.interfaces == 0) {
      presence_.erase(console_key(connection.user_id(), settings_.node_id));
      local_users_.erase(it);
      received_.forget_subject(ui_subject(connection.user_id()));
    }
  }
}

void ClusterRouter::subscribe(Connection& connection, std::string_view machine_id) {
  subscribe_local(connection, machine_id);
}

std::size_t ClusterRouter::publish(const Connection& sender, const protocol::RouteTarget& target,
                                   const std::shared_ptr<const std::string>& text) {
  const std::string& user_id = sender.user_id();
  return std::visit(
      [&](const auto& t) -> std::size_t {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, route::AllUserUis> || std::is_same_v<T, route::MachineSubscribers>) {
          std::size_t delivered = deliver_local(connections_, *sender.user, target, text, sender.daemon());
          if (consoles_elsewhere(user_id)) {
            send(ui_subject(user_id), sender, target, *text);
            if (sender.daemon())
              for (const auto& [node, consoles] : console_nodes_.find(user_id)->second)
                if (consoles.present) count_sent(user_id, node, text->size());
          }
          return delivered;
        } else if constexpr (std::is_same_v<T, route::AllUserDaemons>) {
          std::size_t delivered = deliver_local(connections_, *sender.user, target, text, sender.daemon());
          if (auto nodes = remote_daemons_.find(user_id); nodes != remote_daemons_.end()) {
            for (const auto& [node, machines] : nodes->second) {
              send(node_subject(node), sender, target, *text);
              ++delivered;
            }
          }
          return delivered;
        } else if constexpr (std::is_same_v<T, route::Daemon>) {
          const MachinePresence* here = connections_.presence(t.machine_id);
          if (here && here->connection) return deliver_local(connections_, *sender.user, target, text, sender.daemon());
          auto remote = remote_machines_.find(t.machine_id);
          if (remote == remote_machines_.end() || remote->second.user != user_id) return 0;
          send(daemon_subject(user_id, t.machine_id), sender, target, *text);
          return 1;
        } else {
          std::string_view node = node_of_connection(t.connection_id);
          if (node.empty() || node == settings_.node_id)
            return deliver_local(connections_, *sender.user, target, text, sender.daemon());
          send(node_subject(node), sender, target, *text);
          if (sender.daemon()) count_sent(user_id, node, text->size());
          return 1;
        }
      },
      target);
}

std::optional<MachineView> ClusterRouter::machine(std::string_view machine_id) const {
  const MachinePresence* here = connections_.presence(machine_id);
  if (here && here->connection) return MachineView{true, here->since};
  if (auto remote = remote_machines_.find(machine_id); remote != remote_machines_.end())
    return MachineView{true, remote->second.since};
  if (here) return MachineView{false, here->since};
  return std::nullopt;
}

bool ClusterRouter::any_daemon(const Connection& connection) const {
  return !connection.user->daemons.empty() || remote_daemons_.contains(connection.user_id());
}

void ClusterRouter::send(const std::string& subject, const Connection& sender, const protocol::RouteTarget& target,
                         const std::string& text) {
  std::uint64_t& last = last_sent(subject);
  // Carried in chunks, the envelope's own number is not checked: the chunks' are.
  BusHeader header{settings_.node_id, sender.user_id(), BusHeader::Control::None, sender.daemon(),
                   sender.daemon() ? sender.machine_id() : sender.id, target, instance_, last + 1};
  publish_data(subject, encode_bus_message(header, text), last);
}

std::uint64_t& ClusterRouter::last_sent(const std::string& subject) {
  auto it = sent_.find(subject);
  if (it == sent_.end()) it = sent_.emplace(subject, 0).first;
  return it->second;
}

void ClusterRouter::publish_data(const std::string& subject, const std::string& data, std::uint64_t& last) {
  std::size_t size = bus_chunk_size(bus_.max_payload());
  if (data.size() <= size) {
    bus_.publish(subject, data);
    ++last;
    ++metrics_.bus_messages_out;
    return;
  }
  auto chunks = chunk_bus_message(BusPlace{settings_.node_id, instance_, last + 1}, ++chunked_, data, size);
  last += chunks.size();
  for (const auto& chunk : chunks) {
    bus_.publish(subject, chunk);
    ++metrics_.bus_messages_out;
  }
}

bool ClusterRouter::in_order(std::string_view origin, std::string_view instance, std::string_view subject,
                             std::uint64_t seq) {
  if (instance.empty()) return true;  // a node that does not number its messages
  auto seen = received_.receive(origin, instance, subject, seq);
  if (seen.order == BusSequences::Order::Repeat) {
    ++metrics_.bus_messages_invalid;
    LogLine("[broker] dropped bus message").kv("subject", subject).kv("reason", "repeated").emit();
    return false;
  }
  if (seen.order == BusSequences::Order::Gap) gap(origin, subject, seen.missing);
  return true;
}

void ClusterRouter::gap(std::string_view origin, std::string_view subject, std::uint64_t missing) {
  ++metrics_.bus_gaps;
  // Whoever the lost messages were for, or came from, resynchronises: consoles here are closed
  // (they reconnect and redraw terminals by seq); consoles on the sender whose requests or
  // input may be gone are closed by their own node, told so. Daemons stay: one closed ends,
  // and its terminals with it.
  std::vector<Connection*> closing;
  std::vector<std::string> tell;  // users whose consoles on the sender are to resynchronise
  std::string from(origin);
  auto has = [&](const auto& index, const std::string& user_id) {
    auto user = index.find(user_id);
    return user != index.end() && user->second.contains(from);
  };
  if (subject == node_subject(settings_.node_id)) {
    // Answers to consoles here, requests to every daemon of a user, hold and release: all
    // that passes from that node to this one, for any user.
    for (Connection* c : connections_.all())
      if (c->routed && !c->daemon() && has(remote_daemons_, c->user_id())) closing.push_back(c);
    for (const auto& [user_id, nodes] : console_nodes_)
      if (nodes.contains(from) && connections_.user(user_id) && !connections_.user(user_id)->daemons.empty())
        tell.push_back(user_id);
    // A release may be among the lost: a daemon held here for ever is worse than one let go.
    drop_holds_of(from);
  } else {
    for (const auto& [user_id, user] : local_users_) {
      if (ui_subject(user_id) != subject) continue;
      if (const UserConnections* u = connections_.user(user_id))
        for (Connection* c : u->interfaces)
          if (c->routed) closing.push_back(c);
    }
    for (const auto& [machine_id, machine] : local_machines_)
      if (machine.connection && daemon_subject(machine.connection->user_id(), machine_id) == subject)
        tell.push_back(machine.connection->user_id());
  }
  LogLine("[broker] bus messages lost").kv("from", origin).kv("subject", subject).kv("missing", missing)
      .kv("closing", closing.size()).kv("toldToClose", tell.size()).emit();
  for (const auto& user_id : tell) send_control(from, user_id, BusHeader::Control::Lost);
  if (events_)
    for (Connection* c : closing) events_->messages_lost(*c);
}

void ClusterRouter::on_bus(std::string_view subject, std::string_view data) {
  ++metrics_.bus_messages_in;
  bool malformed = false;
  auto chunk = decode_bus_chunk(data, malformed);
  if (!chunk) {
    if (!malformed) return on_message(subject, data, true);
    ++metrics_.bus_messages_invalid;
    LogLine("[broker] dropped bus message").kv("subject", subject).kv("reason", "invalid").emit();
    return;
  }
  if (chunk->origin == settings_.node_id) return;
  if (!in_order(chunk->origin, chunk->instance, subject, chunk->seq)) return;
  // A node's chunks of one message come in order, one message at a time: anything else is a
  // message with a part lost, dropped whole (the bus reports the loss itself).
  Assembly& assembly = assembling_[chunk->origin];
  if (chunk->index == 0) {
    assembly = Assembly{chunk->id, 0, chunk->count, {}};
    assembly.data.reserve(chunk->count * chunk->bytes.size());
  } else if (assembly.id != chunk->id || assembly.next != chunk->index || assembly.count != chunk->count) {
    assembling_.erase(chunk->origin);
    ++metrics_.bus_messages_invalid;
    LogLine("[broker] dropped bus message").kv("subject", subject).kv("reason", "incomplete").emit();
    return;
  }
  assembly.data += chunk->bytes;
  if (++assembly.next < assembly.count) return;
  std::string whole = std::move(assembly.data);
  assembling_.erase(chunk->origin);
  on_message(subject, whole, false);
}

void ClusterRouter::on_message(std::string_view subject, std::string_view data, bool numbered) {
  auto message = decode_bus_message(data);
  if (!message) {
    ++metrics_.bus_messages_invalid;
    LogLine("[broker] dropped bus message").kv("subject", subject).kv("reason", "invalid").emit();
    return;
  }
  const BusHeader& header = message->header;
  if (header.origin == settings_.node_id) return;
  if (numbered && !in_order(header.origin, header.instance, subject, header.seq)) return;
  if (header.control != BusHeader::Control::None) return on_control(header);
  if (!header.from_daemon) {
    // That node holds a console of the user, even before its presence entry arrives here.
    console_nodes_[header.user][header.origin].hint_until = settings_.clock() + kConsoleHint;
  }
  if (header.from_daemon) count_taken(header.origin, header.user, message->text.size());
  const UserConnections* user = connections_.user(header.user);
  if (!user) return;
  deliver_local(connections_, *user, header.to, std::make_shared<const std::string>(message->text),
                header.from_daemon);
}

void ClusterRouter::count_sent(const std::string& user_id, std::string_view node_id, std::size_t bytes) {
  auto& unacked = unacked_[user_id][std::string(node_id)];
  unacked += bytes;
  if (unacked >= kWindow) over_window_.try_emplace(user_id, true);
}

void ClusterRouter::count_taken(const std::string& origin, const std::string& user_id, std::size_t bytes) {
  auto& taken = taken_[origin][user_id];
  taken += bytes;
  if (taken < kAckEvery) return;
  std::uint64_t acknowledging = taken;
  taken = 0;
  send_control(origin, user_id, BusHeader::Control::Ack, acknowledging);
}

void ClusterRouter::acknowledged(const std::string& user_id, const std::string& node_id, std::uint64_t bytes) {
  auto user = unacked_.find(user_id);
  if (user == unacked_.end()) return;
  auto node = user->second.find(node_id);
  if (node == user->second.end()) return;
  // What the node acknowledges may include bytes sent before it counted here (its consoles
  // were not yet in presence): never below nothing.
  node->second -= std::min(node->second, bytes);
  if (node->second == 0) user->second.erase(node);
  if (user->second.empty()) unacked_.erase(user);
  settle_window(user_id);
}

void ClusterRouter::forget_window(const std::string& node_id, const std::string* user_id) {
  std::vector<std::string> users;
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    if ((!user_id || it->first == *user_id) && it->second.erase(node_id) > 0) users.push_back(it->first);
    it = it->second.empty() ? unacked_.erase(it) : std::next(it);
  }
  if (!user_id) taken_.erase(node_id);
  for (const auto& user : users) settle_window(user);
}

void ClusterRouter::settle_window(const std::string& user_id) {
  if (!over_window_.contains(user_id)) return;
  if (auto user = unacked_.find(user_id); user != unacked_.end())
    for (const auto& [node, bytes] : user->second)
      if (bytes >= kWindow) return;
  over_window_.erase(user_id);
  if (events_) events_->released(user_id);
}

void ClusterRouter::hold(std::string_view user_id) {
  auto daemons = remote_daemons_.find(user_id);
  if (daemons == remote_daemons_.end()) return;
  auto& told = holding_[std::string(user_id)];
  for (const auto& [node, machines] : daemons->second) {
    if (told.contains(node)) continue;
    told.emplace(node, true);
    send_control(node, user_id, BusHeader::Control::Hold);
  }
}

void ClusterRouter::release(std::string_view user_id) {
  auto told = holding_.find(user_id);
  if (told == holding_.end()) return;
  for (const auto& [node, yes] : told->second) send_control(node, user_id, BusHeader::Control::Release);
  holding_.erase(told);
}

void ClusterRouter::send_control(std::string_view node_id, std::string_view user_id, BusHeader::Control control,
                                 std::uint64_t bytes) {
  std::string subject = node_subject(node_id);
  std::uint64_t& last = last_sent(subject);
  BusHeader header{settings_.node_id, std::string(user_id), control, false, {}, route::AllUserDaemons{},
                   instance_, last + 1, bytes};
  publish_data(subject, encode_bus_message(header, {}), last);
}

void ClusterRouter::on_control(const BusHeader& header) {
  if (header.control == BusHeader::Control::Lost) {
    // What the user's consoles here sent to that node's daemons did not all arrive.
    const UserConnections* user = connections_.user(header.user);
    if (!user || !events_) return;
    std::vector<Connection*> closing;
    for (Connection* c : user->interfaces)
      if (c->routed) closing.push_back(c);
    LogLine("[broker] bus messages lost").kv("to", header.origin).kv("user", header.user)
        .kv("closing", closing.size()).emit();
    for (Connection* c : closing) events_->messages_lost(*c);
    return;
  }
  if (header.control == BusHeader::Control::Ack) return acknowledged(header.user, header.origin, header.bytes);
  if (header.control == BusHeader::Control::Hold) {
    held_by_[header.user][header.origin] = true;
    return;
  }
  auto held = held_by_.find(header.user);
  if (held == held_by_.end() || held->second.erase(header.origin) == 0 || !held->second.empty()) return;
  held_by_.erase(held);
  if (events_) events_->released(header.user);
}

bool ClusterRouter::consoles_elsewhere(const std::string& user_id) {
  auto nodes = console_nodes_.find(user_id);
  if (nodes == console_nodes_.end()) return false;
  std::optional<std::chrono::steady_clock::time_point> now;
  for (auto it = nodes->second.begin(); it != nodes->second.end();) {
    if (it->second.present) return true;
    if (!now) now = settings_.clock();
    if (it->second.hint_until > *now) return true;
    it = nodes->second.erase(it);  // a hint that ran out, and nothing in presence
  }
  console_nodes_.erase(nodes);
  return false;
}

void ClusterRouter::put_machine(const Connection& daemon) {
  const MachinePresence* here = connections_.presence(daemon.machine_id());
  MachinePresenceValue value{daemon.user_id(), daemon.machine_id(), settings_.node_id, daemon.id,
                             here ? here->since : std::string()};
  presence_.put(machine_key(daemon.machine_id()), encode_presence_value(value));
}

void ClusterRouter::on_presence(const bus::Entry& entry) {
  bool machine = entry.key.starts_with("m.");
  if (!machine && !entry.key.starts_with("i.")) return;
  if (entry.deleted) {
    auto seen = seen_.find(entry.key);
    if (seen == seen_.end()) return;
    Seen what = std::move(seen->second);
    seen_.erase(seen);
    if (what.machine) {
      machine_erased(what.id);
    } else {
      console_erased(what.id, what.node);
    }
    return;
  }
  if (machine) {
    auto value = decode_machine_presence(entry.value);
    if (!value) {
      LogLine("[broker] ignored presence entry").kv("key", entry.key).kv("reason", "invalid").emit();
      return;
    }
    seen_[entry.key] = Seen{true, value->machine, value->node};
    machine_written(entry.key, std::move(*value));
  } else {
    auto value = decode_console_presence(entry.value);
    if (!value) {
      LogLine("[broker] ignored presence entry").kv("key", entry.key).kv("reason", "invalid").emit();
      return;
    }
    seen_[entry.key] = Seen{false, value->user, value->node};
    console_written(std::move(*value));
  }
}

void ClusterRouter::machine_written(const std::string& key, MachinePresenceValue value) {
  const std::string machine_id = value.machine;
  const std::string user_id = value.user;
  auto before = machine(machine_id);
  bool online_before = before && before->online;
  std::string since_before = before ? std::string(before->since) : std::string();
  auto local = local_machines_.find(machine_id);
  Connection* here = local != local_machines_.end() ? local->second.connection : nullptr;

  if (value.node == settings_.node_id) {
    forget_remote(machine_id);
    if (here && here->id == value.connection_id) {
      local->second.echoed = true;
    } else if (!here && !ready_) {
      // Left by this node's previous run.
      presence_.erase(key);
    }
  } else {
    // Written before this node's own write came back: older than it, and overruled by it.
    if (here && !local->second.echoed) return;
    heard_of(value.node);
    forget_remote(machine_id);
    remote_machines_[machine_id] = value;
    ++remote_daemons_[user_id][value.node];
    // Consoles here that hold the user's daemons back hold this one too.
    if (auto told = holding_.find(user_id); told != holding_.end() && !told->second.contains(value.node)) {
      told->second.emplace(value.node, true);
      send_control(value.node, user_id, BusHeader::Control::Hold);
    }
    if (here) {
      if (events_) {
        events_->replaced(*here);
      } else {
        detach(*here);
      }
    }
  }
  count_presence();
  changed_since(user_id, machine_id, online_before, since_before);
}

void ClusterRouter::machine_erased(const std::string& machine_id) {
  auto before = machine(machine_id);
  bool online_before = before && before->online;
  std::string since_before = before ? std::string(before->since) : std::string();
  std::string user_id;
  if (auto remote = remote_machines_.find(machine_id); remote != remote_machines_.end()) user_id = remote->second.user;
  forget_remote(machine_id);
  count_presence();
  auto local = local_machines_.find(machine_id);
  Connection* here = local != local_machines_.end() ? local->second.connection : nullptr;
  if (here) {
    // Another node's erase raced this node's write: the machine is still here.
    if (local->second.echoed) put_machine(*here);
    return;
  }
  if (user_id.empty()) return;  // it was this node's entry: the hub told its consoles already
  if (online_before) connections_.presence_entry(machine_id).since = settings_.now();
  changed_since(user_id, machine_id, online_before, since_before);
}

void ClusterRouter::forget_remote(const std::string& machine_id) {
  auto remote = remote_machines_.find(machine_id);
  if (remote == remote_machines_.end()) return;
  auto user = remote_daemons_.find(remote->second.user);
  if (user != remote_daemons_.end()) {
    auto node = user->second.find(remote->second.node);
    if (node != user->second.end() && --node->second == 0) user->second.erase(node);
    if (user->second.empty()) remote_daemons_.erase(user);
  }
  remote_machines_.erase(remote);
}

void ClusterRouter::changed_since(const std::string& user_id, std::string_view machine_id, bool online_before,
                                  const std::string& since_before) {
  auto after = machine(machine_id);
  bool online_after = after && after->online;
  if (online_after == online_before && (!after || after->since == since_before)) return;
  if (events_) events_->machines_changed(user_id);
}

void ClusterRouter::console_written(ConsolePresenceValue value) {
  if (value.node == settings_.node_id) {
    if (!ready_ && !local_users_.contains(value.user)) presence_.erase(console_key(value.user, value.node));
    return;
  }
  heard_of(value.node);
  console_nodes_[value.user][value.node].present = true;
}

void ClusterRouter::console_erased(const std::string& user_id, const std::string& node_id) {
  if (node_id == settings_.node_id) {
    // Erased by a node that took this one for dead: still here.
    if (local_users_.contains(user_id))
      presence_.put(console_key(user_id, node_id), encode_presence_value(ConsolePresenceValue{user_id, node_id}));
    return;
  }
  auto nodes = console_nodes_.find(user_id);
  if (nodes == console_nodes_.end()) return;
  auto node = nodes->second.find(node_id);
  if (node == nodes->second.end()) return;
  node->second.present = false;
  // A live hint keeps it until it runs out (consoles_elsewhere drops it then); what it has
  // not acknowledged it never will.
  forget_window(node_id, &user_id);
}

}  // namespace nolva::broker::detail
