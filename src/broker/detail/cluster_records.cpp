#include "broker/detail/cluster_records.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <variant>

#include <boost/json.hpp>

#include "broker/detail/secrets.hpp"
#include "bus/bus.hpp"

namespace nolva::broker::detail {
namespace {

namespace json = boost::json;
namespace route = protocol::route;

constexpr std::size_t kMaxNodeId = 32;

bool node_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

void append_json_string(std::string& out, std::string_view s) { out += json::serialize(json::string_view(s)); }

void append_target(std::string& out, const protocol::RouteTarget& to) {
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, route::AllUserUis>) {
          out += R"({"kind":"allUserUis"})";
        } else if constexpr (std::is_same_v<T, route::AllUserDaemons>) {
          out += R"({"kind":"allUserDaemons"})";
        } else if constexpr (std::is_same_v<T, route::Daemon>) {
          out += R"({"kind":"daemon","machineId":)";
          append_json_string(out, t.machine_id);
          out += '}';
        } else if constexpr (std::is_same_v<T, route::Connection>) {
          out += R"({"kind":"connection","connectionId":)";
          append_json_string(out, t.connection_id);
          out += '}';
        } else {
          out += R"({"kind":"machineSubscribers","machineId":)";
          append_json_string(out, t.machine_id);
          out += '}';
        }
      },
      to);
}

const json::string* string_at(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

bool read_string(const json::object& o, std::string_view key, std::string& out) {
  const json::string* s = string_at(o, key);
  if (!s) return false;
  out.assign(s->data(), s->size());
  return true;
}

std::optional<protocol::RouteTarget> read_target(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  const json::string* kind = string_at(*o, "kind");
  if (!kind) return std::nullopt;
  std::string id;
  if (*kind == "allUserUis") return route::AllUserUis{};
  if (*kind == "allUserDaemons") return route::AllUserDaemons{};
  if (*kind == "daemon" && read_string(*o, "machineId", id)) return route::Daemon{std::move(id)};
  if (*kind == "connection" && read_string(*o, "connectionId", id)) return route::Connection{std::move(id)};
  if (*kind == "machineSubscribers" && read_string(*o, "machineId", id))
    return route::MachineSubscribers{std::move(id)};
  return std::nullopt;
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void append_place(std::string& out, std::string_view instance, std::uint64_t seq) {
  if (instance.empty()) return;
  out += R"(,"instance":)";
  append_json_string(out, instance);
  out += R"(,"seq":)";
  append_number(out, seq);
}

bool read_count(const json::value& v, std::uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
    return true;
  }
  return false;
}

// A message's run and number, both there or both not (a node that does not number them).
bool read_place(const json::object& o, std::string& instance, std::uint64_t& seq) {
  const json::value* i = o.if_contains("instance");
  const json::value* n = o.if_contains("seq");
  if (!i && !n) return true;
  if (!i || !n || !i->is_string() || i->as_string().empty() || !read_count(*n, seq) || seq == 0) return false;
  instance.assign(i->as_string().data(), i->as_string().size());
  return true;
}

std::optional<json::object> parse_object(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

}  // namespace

bool valid_node_id(std::string_view node_id) {
  if (node_id.empty() || node_id.size() > kMaxNodeId) return false;
  for (char c : node_id)
    if (!node_char(c)) return false;
  return true;
}

std::string cluster_connection_id(std::string_view node_id) {
  return "conn_" + std::string(node_id) + "_" + random_hex(8);
}

std::string_view node_of_connection(std::string_view connection_id) {
  if (!connection_id.starts_with("conn_")) return {};
  std::string_view rest = connection_id.substr(5);
  auto last = rest.rfind('_');
  if (last == std::string_view::npos) return {};
  return rest.substr(0, last);
}

std::string ui_subject(std::string_view user_id) { return "nolva.u." + bus::subject_token(user_id) + ".ui"; }

std::string daemon_subject(std::string_view user_id, std::string_view machine_id) {
  return "nolva.u." + bus::subject_token(user_id) + ".d." + bus::subject_token(machine_id);
}

std::string node_subject(std::string_view node_id) { return "nolva.n." + bus::subject_token(node_id); }

std::string machine_key(std::string_view machine_id) { return "m." + bus::key_token(machine_id); }

std::string console_key(std::string_view user_id, std::string_view node_id) {
  return "i." + bus::key_token(user_id) + "." + bus::key_token(node_id);
}

std::string encode_bus_message(const BusHeader& header, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 160);
  out += R"({"origin":)";
  append_json_string(out, header.origin);
  append_place(out, header.instance, header.seq);
  out += R"(,"user":)";
  append_json_string(out, header.user);
  if (header.control != BusHeader::Control::None) {
    switch (header.control) {
      case BusHeader::Control::Hold: out += R"(,"control":"hold"})"; break;
      case BusHeader::Control::Release: out += R"(,"control":"release"})"; break;
      case BusHeader::Control::Ack:
        out += R"(,"control":"ack","bytes":)";
        append_number(out, header.bytes);
        out += '}';
        break;
      default: out += R"(,"control":"lost"})"; break;
    }
    out += '\n';
    return out;
  }
  out += header.from_daemon ? R"(,"sender":{"kind":"daemon","machineId":)" : R"(,"sender":{"kind":"ui","connectionId":)";
  append_json_string(out, header.sender);
  out += R"(},"to":)";
  append_target(out, header.to);
  out += "}\n";
  out += text;
  return out;
}

std::optional<BusMessage> decode_bus_message(std::string_view data) {
  auto newline = data.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  auto root = parse_object(data.substr(0, newline));
  if (!root) return std::nullopt;
  BusMessage message;
  BusHeader& h = message.header;
  if (!read_string(*root, "origin", h.origin) || !read_string(*root, "user", h.user) ||
      !read_place(*root, h.instance, h.seq))
    return std::nullopt;
  if (const json::value* control = root->if_contains("control")) {
    const json::string* kind = control->if_string();
    if (!kind) return std::nullopt;
    if (*kind == "hold") {
      h.control = BusHeader::Control::Hold;
    } else if (*kind == "release") {
      h.control = BusHeader::Control::Release;
    } else if (*kind == "lost") {
      h.control = BusHeader::Control::Lost;
    } else if (*kind == "ack") {
      h.control = BusHeader::Control::Ack;
      const json::value* bytes = root->if_contains("bytes");
      if (!bytes || !read_count(*bytes, h.bytes)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    message.text = data.substr(newline + 1);
    return message;
  }
  const json::value* sender = root->if_contains("sender");
  const json::object* s = sender ? sender->if_object() : nullptr;
  const json::string* kind = s ? string_at(*s, "kind") : nullptr;
  if (!kind) return std::nullopt;
  if (*kind == "daemon") {
    h.from_daemon = true;
    if (!read_string(*s, "machineId", h.sender)) return std::nullopt;
  } else if (*kind == "ui") {
    if (!read_string(*s, "connectionId", h.sender)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const json::value* to = root->if_contains("to");
  auto target = to ? read_target(*to) : std::nullopt;
  if (!target) return std::nullopt;
  h.to = std::move(*target);
  message.text = data.substr(newline + 1);
  return message;
}

std::size_t bus_chunk_size(std::size_t max_payload) {
  // Room for the head line (an origin is at most 32 characters).
  constexpr std::size_t kHead = 256;
  return max_payload > 2 * kHead ? std::min(kBusChunk, max_payload - kHead) : kHead;
}

std::string new_bus_instance() { return random_hex(6); }

std::vector<std::string> chunk_bus_message(const BusPlace& place, std::uint64_t id, std::string_view data,
                                           std::size_t size) {
  std::vector<std::string> chunks;
  if (data.size() <= size) {
    chunks.emplace_back(data);
    return chunks;
  }
  std::size_t count = (data.size() + size - 1) / size;
  chunks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string chunk;
    chunk.reserve(std::min(size, data.size() - i * size) + 160);
    chunk += R"({"chunk":[)";
    append_number(chunk, id);
    chunk += ',';
    append_number(chunk, i);
    chunk += ',';
    append_number(chunk, count);
    chunk += R"(],"origin":)";
    append_json_string(chunk, place.origin);
    append_place(chunk, place.instance, place.instance.empty() ? 0 : place.seq + i);
    chunk += "}\n";
    chunk += data.substr(i * size, size);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::optional<BusChunk> decode_bus_chunk(std::string_view data, bool& malformed) {
  malformed = false;
  if (!data.starts_with(R"({"chunk":)")) return std::nullopt;
  malformed = true;
  auto newline = data.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  auto root = parse_object(data.substr(0, newline));
  if (!root) return std::nullopt;
  BusChunk chunk;
  const json::value* place = root->if_contains("chunk");
  const json::array* numbers = place ? place->if_array() : nullptr;
  if (!numbers || numbers->size() != 3 || !read_string(*root, "origin", chunk.origin) ||
      !read_place(*root, chunk.instance, chunk.seq))
    return std::nullopt;
  std::uint64_t n[3];
  for (std::size_t i = 0; i < 3; ++i)
    if (!read_count((*numbers)[i], n[i])) return std::nullopt;
  chunk.id = n[0];
  chunk.index = n[1];
  chunk.count = n[2];
  if (chunk.count < 2 || chunk.count > kMaxChunks || chunk.index >= chunk.count) return std::nullopt;
  chunk.bytes = data.substr(newline + 1);
  malformed = false;
  return chunk;
}

BusSequences::Seen BusSequences::receive(std::string_view origin, std::string_view instance, std::string_view subject,
                                         std::uint64_t seq) {
  auto sender = senders_.find(origin);
  if (sender == senders_.end()) sender = senders_.emplace(std::string(origin), Sender{}).first;
  if (sender->second.instance != instance) {
    // The node started again: what its previous run sent says nothing of this one.
    sender->second.instance.assign(instance);
    sender->second.last.clear();
  }
  auto& last = sender->second.last;
  auto at = last.find(subject);
  if (at == last.end()) {
    last.emplace(std::string(subject), seq);
    return {};
  }
  if (seq <= at->second) return {Order::Repeat, 0};
  std::uint64_t missing = seq - at->second - 1;
  at->second = seq;
  return missing == 0 ? Seen{} : Seen{Order::Gap, missing};
}

void BusSequences::forget_subject(std::string_view subject) {
  for (auto& [origin, sender] : senders_)
    if (auto it = sender.last.find(subject); it != sender.last.end()) sender.last.erase(it);
}

std::string encode_presence_value(const MachinePresenceValue& value) {
  json::object o;
  o["user"] = value.user;
  o["machine"] = value.machine;
  o["node"] = value.node;
  o["connectionId"] = value.connection_id;
  o["since"] = value.since;
  return json::serialize(o);
}

std::string encode_presence_value(const ConsolePresenceValue& value) {
  json::object o;
  o["user"] = value.user;
  o["node"] = value.node;
  return json::serialize(o);
}

std::optional<MachinePresenceValue> decode_machine_presence(std::string_view text) {
  auto root = parse_object(text);
  if (!root) return std::nullopt;
  MachinePresenceValue v;
  if (!read_string(*root, "user", v.user) || !read_string(*root, "machine", v.machine) ||
      !read_string(*root, "node", v.node) || !read_string(*root, "connectionId", v.connection_id) ||
      !read_string(*root, "since", v.since))
    return std::nullopt;
  return v;
}

std::optional<ConsolePresenceValue> decode_console_presence(std::string_view text) {
  auto root = parse_object(text);
  if (!root) return std::nullopt;
  ConsolePresenceValue v;
  if (!read_string(*root, "user", v.user) || !read_string(*root, "node", v.node)) return std::nullopt;
  return v;
}

}  // namespace nolva::broker::detail
