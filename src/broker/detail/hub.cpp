#include "broker/detail/hub.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "platform/log_line.hpp"

namespace nolva::broker::detail {

using platform::LogLine;

namespace {

std::string_view kind_label(const Connection& c) { return c.daemon() ? "daemon" : "interface"; }

}  // namespace

Hub::Hub(Connections& connections, Router& router, Metrics& metrics, const Accounts& accounts,
         std::string started_at, HubHooks hooks)
    : connections_(connections), router_(router), metrics_(metrics), accounts_(accounts),
      started_at_(std::move(started_at)), hooks_(std::move(hooks)) {
  router_.listen(*this);
}

Connection& Hub::opened(std::string id, Grant grant, std::string remote, Endpoint& endpoint) {
  Connection& c = connections_.add(std::move(id), std::move(grant), std::move(remote), &endpoint);
  endpoint.bind(c);
  if (c.daemon()) {
    // A machine has one connection: the newer one wins, the older one is closed. The newer
    // one is routed first, so the machine is never seen offline in between.
    Connection* old = nullptr;
    if (const MachinePresence* presence = connections_.presence(c.machine_id())) old = presence->connection;
    ++metrics_.daemon_connections;
    connections_.presence_entry(c.machine_id()).since = hooks_.now();
    router_.attach(c);
    if (old) {
      LogLine("[broker] daemon replaced").kv("connection", old->id).kv("machine", c.machine_id())
          .kv("by", c.id).emit();
      router_.detach(*old);
      old->endpoint->close(kCloseNormal, "replaced by a newer connection of this machine");
    }
    LogLine("[broker] daemon connected").kv("connection", c.id).kv("user", c.user_id())
        .kv("machine", c.machine_id()).kv("remote", c.remote).emit();
    send_machines(c.user_id());
    if (hooks_.presence_changed) hooks_.presence_changed();
  } else {
    ++metrics_.interface_connections;
    router_.attach(c);
    LogLine("[broker] interface connected").kv("connection", c.id).kv("user", c.user_id())
        .kv("token", c.grant.token_id).kv("remote", c.remote).emit();
    c.endpoint->deliver(std::make_shared<const std::string>(broker_hello(next_reply_id(), c.id, c.user_id())));
    c.endpoint->deliver(std::make_shared<const std::string>(
        broker_machines(next_reply_id(), c.id, machines_of(c.user_id()))));
  }
  // A handshake that finished after close_all() would otherwise wait out the stop grace.
  if (stopping_) c.endpoint->close(kCloseGoingAway, "broker stopping");
  return c;
}

void Hub::text(Connection& from, std::string text) {
  if (from.daemon()) {
    daemon_text(from, std::move(text));
  } else {
    interface_text(from, text);
  }
}

void Hub::daemon_text(Connection& from, std::string text) {
  auto decoded = protocol::decode_envelope(text);
  if (!decoded) {
    metrics_.refuse("invalid_envelope");
    LogLine("[broker] dropped daemon message").kv("connection", from.id).kv("machine", from.machine_id())
        .kv("reason", "invalid_envelope").kv("error", decoded.error().message).emit();
    return;
  }
  const auto& to = decoded->to;
  bool allowed = std::holds_alternative<protocol::route::AllUserUis>(to);
  if (const auto* subscribers = std::get_if<protocol::route::MachineSubscribers>(&to))
    allowed = subscribers->machine_id == from.machine_id();  // a daemon speaks for itself only
  if (const auto* connection = std::get_if<protocol::route::Connection>(&to)) {
    // Only an interface: a daemon talks to other daemons of its user through no one.
    const Connection* target = connections_.find(connection->connection_id);
    allowed = !(target && target->routed && target->daemon() && target->user == from.user);
  }
  if (!allowed) {
    metrics_.refuse("invalid_target");
    LogLine("[broker] dropped daemon message").kv("connection", from.id).kv("machine", from.machine_id())
        .kv("reason", "invalid_target").kv("message", decoded->id)
        .kv("targetKind", protocol::target_kind_label(to)).emit();
    return;
  }
  // The console files what a daemon sends under the machine the broker knows it to be; a
  // body that names another machine is a daemon speaking for a machine it is not.
  if (auto other = foreign_machine(decoded->content, from.machine_id())) {
    metrics_.refuse("foreign_machine");
    LogLine("[broker] dropped daemon message").kv("connection", from.id).kv("machine", from.machine_id())
        .kv("reason", "foreign_machine").kv("message", decoded->id)
        .kv("contentType", protocol::content_type(decoded->content)).kv("named", *other).emit();
    return;
  }
  auto relayed = std::make_shared<const std::string>(stamp_sender(std::move(text), *decoded, from.machine_id()));
  ++metrics_.envelopes_to_interfaces;
  metrics_.bytes_to_interfaces += relayed->size();
  router_.publish(from, to, relayed);
  if (!from.paused && (from.user->congested_interfaces > 0 || router_.held_elsewhere(from.user_id()))) {
    from.paused = true;
    from.endpoint->pause_reading();
  }
}

void Hub::interface_text(Connection& from, std::string_view text) {
  std::string reply_id = next_reply_id();
  auto state = [&](std::string_view machine_id) {
    const MachineRecord* machine = accounts_.machine(machine_id);
    if (!machine || machine->user_id != from.user_id()) return MachineState::NotFound;
    return online(machine->machine_id) ? MachineState::Online : MachineState::Offline;
  };
  bool any_online = router_.any_daemon(from);
  InterfaceVerdict verdict = judge_interface_text(text, state, any_online, reply_id, from.id);
  switch (verdict.action) {
    case InterfaceVerdict::Action::ToMachine:
      router_.subscribe(from, verdict.machine_id);
      ++metrics_.envelopes_to_daemons;
      metrics_.bytes_to_daemons += verdict.relay.size();
      router_.publish(from, protocol::route::Daemon{verdict.machine_id},
                      std::make_shared<const std::string>(std::move(verdict.relay)));
      return;
    case InterfaceVerdict::Action::ToAllDaemons:
      ++metrics_.envelopes_to_daemons;
      metrics_.bytes_to_daemons += verdict.relay.size();
      router_.publish(from, protocol::route::AllUserDaemons{},
                      std::make_shared<const std::string>(std::move(verdict.relay)));
      return;
    case InterfaceVerdict::Action::Refuse:
      metrics_.refuse(refusal_code(verdict.refusal));
      LogLine("[broker] refused envelope").kv("connection", from.id).kv("user", from.user_id())
          .kv("reason", refusal_code(verdict.refusal)).kv("reply", reply_id).emit();
      from.endpoint->deliver(std::make_shared<const std::string>(std::move(verdict.reply)));
      return;
  }
}

void Hub::binary(Connection& from, std::size_t bytes) {
  metrics_.refuse("binary_message");
  LogLine("[broker] ignored binary message").kv("connection", from.id).kv("bytes", bytes).emit();
}

void Hub::congestion(Connection& connection, bool congested) {
  if (connection.daemon()) return;
  bool held = connection.user->congested_interfaces > 0;
  connections_.set_congested(connection, congested);
  if (!held && connection.user->congested_interfaces > 0) router_.hold(connection.user_id());
}

void Hub::resume_paused(std::string_view user_id, const UserConnections* user) {
  if (user && user->congested_interfaces > 0) return;
  router_.release(user_id);
  if (!user || router_.held_elsewhere(user_id)) return;
  // Copied: resuming reads at once, and what is read may change the list.
  std::vector<Connection*> daemons = user->daemons;
  for (Connection* daemon : daemons) {
    if (!daemon->paused) continue;
    daemon->paused = false;
    daemon->endpoint->resume_reading();
  }
}

void Hub::drained(Connection& connection) {
  if (connection.daemon()) return;
  resume_paused(connection.user_id(), connection.user);
}

void Hub::slow(Connection& connection) {
  if (!connection.daemon()) ++metrics_.slow_interfaces_dropped;
  metrics_.refuse("send_queue_full");
  LogLine("[broker] send queue full").kv("connection", connection.id).kv("user", connection.user_id())
      .kv("kind", kind_label(connection)).emit();
}

void Hub::gone(Connection& connection, std::string_view why) {
  // What the log and the presence need, before the record goes.
  std::string id = connection.id;
  std::string user_id = connection.user_id();
  std::string machine_id = connection.machine_id();
  bool daemon = connection.daemon();
  const MachinePresence* presence = daemon ? connections_.presence(machine_id) : nullptr;
  bool was_online = presence && presence->connection == &connection;
  router_.detach(connection);
  connections_.remove(connection);
  if (daemon) {
    --metrics_.daemon_connections;
    LogLine("[broker] daemon disconnected").kv("connection", id).kv("user", user_id)
        .kv("machine", machine_id).kv("reason", why).emit();
    if (was_online) {
      connections_.presence_entry(machine_id).since = hooks_.now();
      if (!stopping_) {
        send_machines(user_id);
        if (hooks_.presence_changed) hooks_.presence_changed();
      }
    }
  } else {
    --metrics_.interface_connections;
    // It no longer holds its user's daemons back.
    resume_paused(user_id, connections_.user(user_id));
    LogLine("[broker] interface disconnected").kv("connection", id).kv("user", user_id).kv("reason", why).emit();
  }
}

void Hub::revoke() {
  std::vector<Connection*> revoked;
  for (Connection* c : connections_.all()) {
    bool valid;
    if (c->daemon()) {
      const MachineRecord* machine = accounts_.machine(c->machine_id());
      valid = machine && machine->user_id == c->user_id() &&
              machine->credential_sha256 == c->grant.credential_sha256;
    } else {
      const UiTokenRecord* token = accounts_.token(c->grant.token_id);
      valid = token && token->user_id == c->user_id();
    }
    if (!valid) revoked.push_back(c);
  }
  for (Connection* c : revoked) {
    LogLine("[broker] revoked").kv("connection", c->id).kv("user", c->user_id()).kv("kind", kind_label(*c)).emit();
    c->endpoint->close(kClosePolicy, "credential revoked");
  }
  for (const auto& user : accounts_.users()) send_machines(user);
}

void Hub::end_login(std::string_view login_sha256) {
  // Other tabs of that browser lose their connections with the login session.
  for (Connection* c : connections_.all())
    if (!c->daemon() && c->grant.login_sha256 == login_sha256) c->endpoint->close(kClosePolicy, "logged out");
}

void Hub::close_all(std::uint16_t code, std::string_view reason) {
  for (Connection* c : connections_.all()) c->endpoint->close(code, std::string(reason));
}

bool Hub::online(std::string_view machine_id) const {
  auto machine = router_.machine(machine_id);
  return machine && machine->online;
}

bool Hub::online_here(std::string_view machine_id) const {
  const MachinePresence* presence = connections_.presence(machine_id);
  return presence && presence->connection;
}

void Hub::replaced(Connection& daemon) {
  LogLine("[broker] daemon replaced").kv("connection", daemon.id).kv("machine", daemon.machine_id())
      .kv("by", "another node").emit();
  router_.detach(daemon);
  daemon.endpoint->close(kCloseNormal, "replaced by a newer connection of this machine");
}

void Hub::messages_lost(Connection& connection) {
  LogLine("[broker] closing after lost bus messages").kv("connection", connection.id)
      .kv("user", connection.user_id()).emit();
  connection.endpoint->close(kCloseServiceRestart, "messages lost between broker nodes");
}

void Hub::released(std::string_view user_id) { resume_paused(user_id, connections_.user(user_id)); }

void Hub::machines_changed(std::string_view user_id) {
  if (stopping_) return;
  send_machines(user_id);
}

std::vector<MachineEntry> Hub::machines_of(std::string_view user_id) const {
  std::vector<MachineEntry> machines;
  const auto& records = accounts_.machines_of(user_id);
  machines.reserve(records.size());
  for (const MachineRecord* m : records) {
    MachineEntry entry{m->machine_id, m->name, false, {}};
    if (auto machine = router_.machine(m->machine_id)) {
      entry.online = machine->online;
      entry.since = machine->since;
    } else {
      entry.since = std::max(started_at_, m->created_at);
    }
    machines.push_back(std::move(entry));
  }
  return machines;
}

void Hub::send_machines(std::string_view user_id) {
  const UserConnections* user = connections_.user(user_id);
  if (!user || user->interfaces.empty()) return;  // no one to tell: the list is not built
  auto machines = machines_of(user_id);
  std::vector<Connection*> interfaces = user->interfaces;
  for (Connection* c : interfaces)
    c->endpoint->deliver(std::make_shared<const std::string>(broker_machines(next_reply_id(), c->id, machines)));
}

}  // namespace nolva::broker::detail
