#include "protocol/protocol.hpp"

#include <cassert>

#include <boost/json/monotonic_resource.hpp>

#include "platform/escape.hpp"
#include "platform/strict_json.hpp"
#include "protocol/detail/schema.hpp"

namespace nolva::protocol {
namespace {

using detail::Codec;
namespace json = boost::json;

// Most envelopes (requests, keystrokes) parse without touching the heap for the value tree.
constexpr std::size_t kParseBufferSize = 4096;

template <class T>
Result<T, DecodeError> decode_text(std::string_view text) {
  alignas(std::max_align_t) unsigned char buffer[kParseBufferSize];
  json::monotonic_resource resource(buffer, sizeof buffer);
  auto parsed = platform::parse_strict(text, &resource);
  // The parser quotes a repeated key as it was sent; a key holding a line break must not
  // turn the description into two log lines.
  if (!parsed) return DecodeError{platform::one_line(parsed.error().message)};
  T value;
  platform::field_codec::Reading reading;
  if (!Codec<T>::read(*parsed, value, reading)) return DecodeError{std::move(reading.error)};
  return value;
}

template <class T>
void encode_value(const T& value, std::string& out) {
  out.reserve(out.size() + Codec<T>::size_hint(value));
  Codec<T>::write(out, value);
}

template <class E>
std::string_view enum_name(E value) {
  return detail::EnumTable<E>::names[static_cast<std::size_t>(value)];
}

}  // namespace

Envelope outbound_envelope(std::string id, MessageContent content) {
  return Envelope{PROTOCOL_VERSION, std::move(id), route::AllUserUis{}, std::move(content)};
}

void encode_envelope(const Envelope& envelope, std::string& out) { encode_value(envelope, out); }

std::string encode_envelope(const Envelope& envelope) {
  std::string out;
  encode_value(envelope, out);
  return out;
}

Result<Envelope, DecodeError> decode_envelope(std::string_view text) {
  return decode_text<Envelope>(text);
}

void encode_envelope(const BrokerEnvelope& envelope, std::string& out) {
  encode_value(envelope, out);
}

std::string encode_envelope(const BrokerEnvelope& envelope) {
  std::string out;
  encode_value(envelope, out);
  return out;
}

Result<BrokerEnvelope, DecodeError> decode_broker_envelope(std::string_view text) {
  return decode_text<BrokerEnvelope>(text);
}

std::string encode_broker_machines(std::string_view id, const RouteTarget& to,
                                   std::span<const MachineListing> machines) {
  BrokerEnvelope envelope{PROTOCOL_VERSION, std::string(id), to, BrokerMachines{}};
  std::size_t size = Codec<BrokerEnvelope>::size_hint(envelope) + machines.size();
  for (const auto& m : machines) size += Codec<MachineListing>::size_hint(m);
  std::string out;
  out.reserve(size);
  Codec<BrokerEnvelope>::write(out, envelope);
  // The list is the body's last field and the body the envelope's last member.
  constexpr std::string_view kEmptyEnd = "[]}}";
  assert(std::string_view(out).ends_with(kEmptyEnd));
  out.resize(out.size() - kEmptyEnd.size() + 1);
  for (std::size_t i = 0; i < machines.size(); ++i) {
    if (i) out += ',';
    Codec<MachineListing>::write(out, machines[i]);
  }
  out += "]}}";
  return out;
}

Direction direction(const MessageContent& content) {
  return detail::UnionDirections<MessageContent>::directions[content.index()];
}

bool daemon_accepts(const MessageContent& content) {
  return direction(content) == Direction::ToDaemon;
}

bool daemon_accepts(std::string_view type) {
  const auto& tags = detail::UnionTags<MessageContent>::tags;
  const auto& directions = detail::UnionDirections<MessageContent>::directions;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == type) return directions[i] == Direction::ToDaemon;
  }
  return false;
}

void encode_record(const GitStatus& status, std::string& out) { encode_value(status, out); }
void encode_record(const ChangedFile& file, std::string& out) { encode_value(file, out); }
void encode_record(const AssistantThread& thread, std::string& out) { encode_value(thread, out); }

Result<GitStatus, DecodeError> decode_git_status(std::string_view text) {
  return decode_text<GitStatus>(text);
}

Result<AssistantThread, DecodeError> decode_assistant_thread(std::string_view text) {
  return decode_text<AssistantThread>(text);
}

std::string_view content_type(const MessageContent& content) {
  return detail::UnionTags<MessageContent>::tags[content.index()];
}

std::string_view content_type(const BrokerContent& content) {
  return detail::UnionTags<BrokerContent>::tags[content.index()];
}

std::string_view target_kind_label(const RouteTarget& target) {
  return detail::UnionTags<RouteTarget>::tags[target.index()];
}

std::string content_type_from_json(std::string_view text) {
  alignas(std::max_align_t) unsigned char buffer[kParseBufferSize];
  json::monotonic_resource resource(buffer, sizeof buffer);
  auto parsed = platform::parse_strict(text, &resource);
  if (!parsed) return "unknown";
  const json::object* top = parsed->if_object();
  if (!top) return "unknown";
  const json::value* type = nullptr;
  if (const json::value* content = top->if_contains("content")) {
    if (const json::object* body = content->if_object()) type = body->if_contains("type");
  }
  if (!type) type = top->if_contains("type");
  if (!type || !type->is_string()) return "unknown";
  return std::string(type->get_string());
}

std::string_view to_string(FileStatus value) { return enum_name(value); }
std::string_view to_string(AssistantProvider value) { return enum_name(value); }
std::string_view to_string(AssistantThreadItemKind value) { return enum_name(value); }
std::string_view to_string(AssistantThreadStatus value) { return enum_name(value); }
std::string_view to_string(AssistantThreadMessagePhase value) { return enum_name(value); }
std::string_view to_string(AssistantThreadApprovalDecision value) { return enum_name(value); }

}  // namespace nolva::protocol
