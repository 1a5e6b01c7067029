#include "broker/detail/messages.hpp"

#include <cstring>
#include <type_traits>
#include <variant>

#include <boost/json.hpp>

#include "platform/strict_json.hpp"
#include "protocol/protocol.hpp"

namespace nolva::broker::detail {
namespace {

namespace p = protocol;

template <class T>
concept HasRequestId = requires(const T& t) {
  requires std::is_same_v<decltype(t.request_id), std::string>;
};

template <class T>
concept HasMachineId = requires(const T& t) {
  requires std::is_same_v<decltype(t.machine_id), std::string>;
};

template <class T>
concept HasTerminalId = requires(const T& t) {
  requires std::is_same_v<decltype(t.terminal_id), std::string>;
};

// The machine part of a terminal id "term_<machine>_<n>" (n decimal); nothing when the id
// has another form. The last "_<digits>" ends the machine part, as the console reads it.
std::optional<std::string_view> terminal_machine(std::string_view terminal_id) {
  constexpr std::string_view kPrefix = "term_";
  if (!terminal_id.starts_with(kPrefix)) return std::nullopt;
  auto underscore = terminal_id.rfind('_');
  if (underscore == std::string_view::npos || underscore <= kPrefix.size() ||
      underscore + 1 == terminal_id.size())
    return std::nullopt;
  for (char c : terminal_id.substr(underscore + 1))
    if (c < '0' || c > '9') return std::nullopt;
  return terminal_id.substr(kPrefix.size(), underscore - kPrefix.size());
}

// The index of the quote that closes the JSON string opening at `open`.
std::size_t string_end(std::string_view text, std::size_t open) {
  std::size_t at = open + 1;
  for (;;) {
    const void* hit = std::memchr(text.data() + at, '"', text.size() - at);
    if (!hit) return text.size();
    std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > open + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    at = quote + 1;
  }
}

// Whether a JSON object text (valid JSON already) has a member named `name` at its top
// level. Strings are skipped with memchr, so a long base64 payload costs one scan.
bool has_top_level_member(std::string_view text, std::string_view name) {
  std::size_t at = text.find('{');
  if (at == std::string_view::npos) return false;
  int depth = 0;  // 0: directly inside the object
  bool key_next = true;
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      std::size_t end = string_end(text, at);
      if (depth == 0 && key_next) {
        std::string_view raw = text.substr(at + 1, end - at - 1);
        if (raw.find('\\') == std::string_view::npos) {
          if (raw == name) return true;
        } else {
          // An escaped key ("fr\u006fm") is compared as it decodes.
          auto key = platform::parse_strict(text.substr(at, end - at + 1));
          if (key && key->is_string() && key->get_string() == name) return true;
        }
        key_next = false;
      }
      at = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth < 0) break;
    } else if (c == ',' && depth == 0) {
      key_next = true;
    }
  }
  return false;
}

// A request is a body with a `requestId`; its refusal goes back as request.failed.
const std::string* request_id_of(const p::MessageContent& content) {
  return std::visit(
      [](const auto& body) -> const std::string* {
        using T = std::decay_t<decltype(body)>;
        if constexpr (HasRequestId<T>) {
          return &body.request_id;
        } else {
          return nullptr;
        }
      },
      content);
}

// The `id` of a text that did not decode, when it is an object with a string id at all.
std::string id_of_text(std::string_view text) {
  auto parsed = platform::parse_strict(text);
  if (!parsed || !parsed->is_object()) return {};
  const auto* id = parsed->get_object().if_contains("id");
  if (!id || !id->is_string()) return {};
  return std::string(id->get_string());
}

// The broker's own envelopes all go to the one connection they answer or greet.
std::string to_connection(std::string_view id, std::string_view connection_id,
                          p::BrokerContent content) {
  return p::encode_envelope(p::BrokerEnvelope{p::PROTOCOL_VERSION, std::string(id),
                                              p::route::Connection{std::string(connection_id)},
                                              std::move(content)});
}

InterfaceVerdict refuse(Refusal refusal, std::string reply) {
  InterfaceVerdict verdict;
  verdict.action = InterfaceVerdict::Action::Refuse;
  verdict.refusal = refusal;
  verdict.reply = std::move(reply);
  return verdict;
}

}  // namespace

std::optional<std::string> foreign_machine(const p::MessageContent& content, std::string_view own) {
  return std::visit(
      [&](const auto& body) -> std::optional<std::string> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (HasMachineId<T>) {
          if (body.machine_id != own) return body.machine_id;
        }
        if constexpr (HasTerminalId<T>) {
          if (auto machine = terminal_machine(body.terminal_id); machine && *machine != own)
            return std::string(*machine);
        }
        return std::nullopt;
      },
      content);
}

std::string stamp_sender(std::string text, const p::Envelope& envelope, std::string_view machine_id) {
  std::string from = ",\"from\":{\"kind\":\"daemon\",\"machineId\":";
  p::append_json_string(from, machine_id);
  from += '}';
  if (has_top_level_member(text, "from")) {
    text = p::encode_envelope(envelope);
    text.insert(text.size() - 1, from);
    return text;
  }
  // The strict decode allowed only white space after the object.
  text.insert(text.rfind('}'), from);
  return text;
}

std::string_view refusal_code(Refusal refusal) {
  switch (refusal) {
    case Refusal::InvalidEnvelope: return "invalid_envelope";
    case Refusal::InvalidTarget: return "invalid_target";
    case Refusal::NotForDaemon: return "not_for_daemon";
    case Refusal::MachineNotFound: return "machine_not_found";
    case Refusal::MachineOffline: return "machine_offline";
  }
  return "invalid_envelope";
}

std::string refusal_message(Refusal refusal, std::string_view detail) {
  std::string d(detail);
  switch (refusal) {
    case Refusal::InvalidEnvelope: return "invalid envelope: " + d;
    case Refusal::InvalidTarget:
      return "an interface may send only to a daemon (kind \"daemon\" with a machineId of its own "
             "user) or to allUserDaemons, not to " + d;
    case Refusal::NotForDaemon: return d + " is not a message a daemon accepts";
    case Refusal::MachineNotFound: return "machine " + d + " not found";
    case Refusal::MachineOffline:
      return d.empty() ? "no machine of yours is online" : "machine " + d + " is offline";
  }
  return d;
}

InterfaceVerdict judge_interface_text(std::string_view text,
                                      const std::function<MachineState(std::string_view)>& machine_state,
                                      bool any_daemon_online, std::string_view reply_id,
                                      std::string_view connection_id) {
  auto decoded = p::decode_envelope(text);
  if (!decoded) {
    return refuse(Refusal::InvalidEnvelope,
                  broker_error(reply_id, connection_id, Refusal::InvalidEnvelope,
                               decoded.error().message, id_of_text(text)));
  }
  const p::Envelope& envelope = *decoded;
  auto refuse_envelope = [&](Refusal refusal, std::string_view detail) {
    if (const std::string* request_id = request_id_of(envelope.content);
        request_id && (refusal == Refusal::MachineNotFound || refusal == Refusal::MachineOffline)) {
      return refuse(refusal, request_failed(reply_id, connection_id, *request_id, refusal, detail));
    }
    return refuse(refusal, broker_error(reply_id, connection_id, refusal, detail, envelope.id));
  };

  const auto* daemon = std::get_if<p::route::Daemon>(&envelope.to);
  bool to_all = std::holds_alternative<p::route::AllUserDaemons>(envelope.to);
  if (!daemon && !to_all) return refuse_envelope(Refusal::InvalidTarget, p::target_kind_label(envelope.to));
  if (!p::daemon_accepts(envelope.content))
    return refuse_envelope(Refusal::NotForDaemon, p::content_type(envelope.content));

  InterfaceVerdict verdict;
  if (to_all) {
    if (!any_daemon_online) return refuse_envelope(Refusal::MachineOffline, "");
    verdict.action = InterfaceVerdict::Action::ToAllDaemons;
    verdict.relay = p::encode_envelope(envelope);
    return verdict;
  }
  switch (machine_state(daemon->machine_id)) {
    case MachineState::NotFound: return refuse_envelope(Refusal::MachineNotFound, daemon->machine_id);
    case MachineState::Offline: return refuse_envelope(Refusal::MachineOffline, daemon->machine_id);
    case MachineState::Online: break;
  }
  verdict.action = InterfaceVerdict::Action::ToMachine;
  verdict.machine_id = daemon->machine_id;
  verdict.relay = p::encode_envelope(envelope);
  return verdict;
}

std::string broker_hello(std::string_view id, std::string_view connection_id,
                         std::string_view user_id) {
  return to_connection(id, connection_id,
                       p::BrokerHello{std::string(connection_id), std::string(user_id)});
}

std::string broker_machines(std::string_view id, std::string_view connection_id,
                            const std::vector<MachineEntry>& machines) {
  return p::encode_broker_machines(id, p::route::Connection{std::string(connection_id)}, machines);
}

std::string broker_error(std::string_view id, std::string_view connection_id, Refusal refusal,
                         std::string_view detail, std::string_view envelope_id) {
  std::optional<std::string> refused;
  if (!envelope_id.empty()) refused.emplace(envelope_id);
  return to_connection(id, connection_id,
                       p::BrokerErrorMessage{std::string(refusal_code(refusal)),
                                             refusal_message(refusal, detail), std::move(refused)});
}

std::string request_failed(std::string_view id, std::string_view connection_id,
                           std::string_view request_id, Refusal refusal, std::string_view detail) {
  return to_connection(id, connection_id,
                       p::RequestFailed{std::string(request_id), std::string(refusal_code(refusal)),
                                        refusal_message(refusal, detail)});
}

}  // namespace nolva::broker::detail
