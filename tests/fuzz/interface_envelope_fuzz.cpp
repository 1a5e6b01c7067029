// Any text an interface sends: the broker's judgement never crashes, relays only to a machine
// of the sender's user that is online, what it relays decodes to what the interface sent, and
// every answer it writes is an envelope addressed to the sender's connection carrying
// broker.error or request.failed. The same text as a daemon's: what an interface receives
// carries exactly one `from`, last, and decodes to what the daemon sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "broker/detail/messages.hpp"
#include "platform/strict_json.hpp"
#include "protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolva::broker::detail;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = [](std::string_view machine) {
    if (machine == "on") return MachineState::Online;
    if (machine == "off") return MachineState::Offline;
    return MachineState::NotFound;
  };
  auto decoded = nolva::protocol::decode_envelope(text);
  for (bool any_online : {false, true}) {
    InterfaceVerdict verdict = judge_interface_text(text, state, any_online, "brk_1", "conn_1");
    if (verdict.action != InterfaceVerdict::Action::Refuse) {
      auto relayed = nolva::protocol::decode_envelope(verdict.relay);
      if (!decoded || !relayed || !(*relayed == *decoded)) std::abort();
    }
    switch (verdict.action) {
      case InterfaceVerdict::Action::ToMachine:
        if (verdict.machine_id != "on") std::abort();
        break;
      case InterfaceVerdict::Action::ToAllDaemons:
        if (!any_online) std::abort();
        break;
      case InterfaceVerdict::Action::Refuse: {
        auto reply = nolva::platform::parse_strict(verdict.reply);
        if (!reply || !reply->is_object()) std::abort();
        const auto& object = reply->get_object();
        const auto* to = object.if_contains("to");
        if (!to || boost::json::serialize(*to) != R"({"kind":"connection","connectionId":"conn_1"})")
          std::abort();
        const auto* content = object.if_contains("content");
        if (!content || !content->is_object()) std::abort();
        const auto* type = content->get_object().if_contains("type");
        if (!type || !type->is_string()) std::abort();
        if (type->get_string() != "broker.error" && type->get_string() != "request.failed") std::abort();
        const auto* code = content->get_object().if_contains("code");
        if (!code || !code->is_string() || code->get_string() != refusal_code(verdict.refusal)) std::abort();
        break;
      }
    }
  }
  if (decoded) {
    std::string stamped = stamp_sender(std::string(text), *decoded, "mach_\"1");
    auto parsed = nolva::platform::parse_strict(stamped);  // a repeated `from` would not parse
    if (!parsed || !parsed->is_object() || parsed->get_object().empty()) std::abort();
    const auto& last = *(parsed->get_object().end() - 1);
    if (last.key() != "from" ||
        boost::json::serialize(last.value()) != R"({"kind":"daemon","machineId":"mach_\"1"})")
      std::abort();
    auto again = nolva::protocol::decode_envelope(stamped);
    if (!again || !(*again == *decoded)) std::abort();
  }
  return 0;
}
