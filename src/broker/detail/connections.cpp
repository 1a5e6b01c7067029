#include "broker/detail/connections.hpp"

#include <algorithm>
#include <cassert>

namespace nolva::broker::detail {
namespace {

void erase_one(std::vector<Connection*>& list, const Connection* connection) {
  auto it = std::find(list.begin(), list.end(), connection);
  if (it != list.end()) list.erase(it);  // erase, not swap: attach order is kept
}

}  // namespace

Connection& Connections::add(std::string id, Grant grant, std::string remote, Endpoint* endpoint) {
  auto record = std::make_unique<Connection>();
  record->id = std::move(id);
  record->grant = std::move(grant);
  record->remote = std::move(remote);
  record->endpoint = endpoint;
  auto user = users_.find(record->grant.user_id);
  if (user == users_.end()) user = users_.emplace(record->grant.user_id, UserConnections{}).first;
  record->user = &user->second;
  ++record->user->records;
  auto [it, inserted] = records_.emplace(record->id, std::move(record));
  assert(inserted);
  (void)inserted;
  return *it->second;
}

void Connections::route(Connection& connection) {
  if (connection.routed) return;
  connection.routed = true;
  if (connection.daemon()) {
    connection.user->daemons.push_back(&connection);
    presence_entry(connection.machine_id()).connection = &connection;
  } else {
    connection.user->interfaces.push_back(&connection);
  }
}

void Connections::unroute(Connection& connection) {
  if (!connection.routed) return;
  connection.routed = false;
  if (connection.daemon()) {
    erase_one(connection.user->daemons, &connection);
    auto machine = machines_.find(connection.machine_id());
    if (machine != machines_.end() && machine->second.connection == &connection)
      machine->second.connection = nullptr;
  } else {
    erase_one(connection.user->interfaces, &connection);
  }
}

void Connections::remove(Connection& connection) {
  unroute(connection);
  set_congested(connection, false);
  UserConnections* user = connection.user;
  std::string user_id = connection.user_id();
  records_.erase(connection.id);
  if (--user->records == 0) users_.erase(user_id);
}

void Connections::set_congested(Connection& connection, bool congested) {
  if (connection.congested == congested) return;
  connection.congested = congested;
  if (congested) {
    ++connection.user->congested_interfaces;
  } else {
    --connection.user->congested_interfaces;
  }
}

Connection* Connections::find(std::string_view id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second.get();
}

const UserConnections* Connections::user(std::string_view user_id) const {
  auto it = users_.find(user_id);
  return it == users_.end() ? nullptr : &it->second;
}

const MachinePresence* Connections::presence(std::string_view machine_id) const {
  auto it = machines_.find(machine_id);
  return it == machines_.end() ? nullptr : &it->second;
}

MachinePresence& Connections::presence_entry(std::string_view machine_id) {
  auto it = machines_.find(machine_id);
  if (it == machines_.end()) it = machines_.emplace(std::string(machine_id), MachinePresence{}).first;
  return it->second;
}

std::vector<std::string> Connections::online_machines() const {
  std::vector<std::string> online;
  for (const auto& [id, presence] : machines_)
    if (presence.connection) online.push_back(id);
  std::sort(online.begin(), online.end());
  return online;
}

std::vector<Connection*> Connections::all() const {
  std::vector<Connection*> all;
  all.reserve(records_.size());
  for (const auto& [id, record] : records_) all.push_back(record.get());
  return all;
}

}  // namespace nolva::broker::detail
