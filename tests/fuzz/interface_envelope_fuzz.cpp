// Any text an interface sends: the broker's judgement never crashes, relays only to a machine
// of the sender's user that is online, and every answer it writes is an envelope addressed to
// the sender's connection carrying broker.error or request.failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "broker_service/detail/messages.hpp"
#include "platform/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolva::broker_service::detail;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = [](std::string_view machine) {
    if (machine == "on") return MachineState::Online;
    if (machine == "off") return MachineState::Offline;
    return MachineState::NotFound;
  };
  for (bool any_online : {false, true}) {
    InterfaceVerdict verdict = judge_interface_text(text, state, any_online, "brk_1", "conn_1");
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
  return 0;
}
