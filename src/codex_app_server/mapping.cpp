#include <cstdint>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "codex_app_server/codex_app_server.hpp"
#include "codex_app_server/detail/approval_details.hpp"
#include "codex_app_server/detail/text.hpp"
#include "platform/utf8_text.hpp"

namespace nolva::codex_app_server {

namespace json = boost::json;
using protocol::AssistantThread;
using protocol::AssistantThreadItem;
using protocol::AssistantThreadItemKind;
using protocol::AssistantThreadStatus;

namespace {

const json::value* member(const json::value& object, std::string_view key) {
  const json::object* o = object.if_object();
  return o ? o->if_contains(key) : nullptr;
}

const json::array* array_member(const json::value& object, std::string_view key) {
  const json::value* v = member(object, key);
  return v ? v->if_array() : nullptr;
}

bool blank(std::string_view text) { return platform::trim_unicode_whitespace(text).empty(); }

std::string first_line(std::string_view text) {
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::string thread_title(const json::value& thread) {
  std::optional<std::string> chosen = value_string(thread, "name");
  if (!chosen) {
    if (auto preview = value_string(thread, "preview"))
      chosen = clip_text(first_line(*preview), 96);
  }
  if (!chosen || blank(*chosen)) return "Untitled Codex thread";
  return *chosen;
}

AssistantThreadStatus thread_status(const json::value& thread) {
  const json::value* status = member(thread, "status");
  const json::value* type = status ? member(*status, "type") : nullptr;
  if (!type || !type->is_string()) return AssistantThreadStatus::Idle;
  if (type->get_string() == "systemError") return AssistantThreadStatus::Errored;
  if (type->get_string() != "active") return AssistantThreadStatus::Idle;
  if (const json::array* flags = array_member(*status, "activeFlags")) {
    for (const auto& flag : *flags)
      if (flag.is_string() && flag.get_string() == "waitingOnApproval")
        return AssistantThreadStatus::WaitingForApproval;
  }
  return AssistantThreadStatus::Running;
}

std::optional<std::string> active_turn_id(const json::value& thread) {
  const json::array* turns = array_member(thread, "turns");
  if (!turns) return std::nullopt;
  for (auto it = turns->rbegin(); it != turns->rend(); ++it) {
    const json::value* status = member(*it, "status");
    if (status && status->is_string() && status->get_string() == "inProgress")
      return value_string(*it, "id");
  }
  return std::nullopt;
}

// The item as shown, or nothing when this kind of item is not shown.
std::optional<AssistantThreadItem> map_item(const json::value& item, std::string_view type,
                                            const MappingLimits& limits) {
  AssistantThreadItem out;
  auto clipped = [&](std::string text) { return clip_text(text, limits.text_limit); };
  if (type == "userMessage") {
    const json::value* content = member(item, "content");
    if (!content || !content->is_array()) return std::nullopt;
    out.text = text_from_user_content(*content);
    if (blank(out.text)) return std::nullopt;
    out.kind = AssistantThreadItemKind::User;
  } else if (type == "agentMessage") {
    auto text = value_string(item, "text");
    if (!text) return std::nullopt;
    out.kind = AssistantThreadItemKind::Assistant;
    out.text = std::move(*text);
    auto phase = value_string(item, "phase");
    if (phase == "final_answer")
      out.message_phase = protocol::AssistantThreadMessagePhase::FinalAnswer;
    if (phase == "commentary")
      out.message_phase = protocol::AssistantThreadMessagePhase::Commentary;
  } else if (type == "commandExecution") {
    auto command = value_string(item, "command");
    if (!command) return std::nullopt;
    auto output = value_string(item, "aggregatedOutput");
    // With output, both halves are clipped, so a long command cannot push the output out.
    std::string text = "$ ";
    if (output && !blank(*output)) {
      text += clip_text(*command, limits.output_limit) + "\n" + clip_text(*output, limits.output_limit);
    } else {
      text += *command;
    }
    out.kind = AssistantThreadItemKind::Command;
    out.text = clipped(std::move(text));
  } else if (type == "plan") {
    auto text = value_string(item, "text");
    if (!text) return std::nullopt;
    out.kind = AssistantThreadItemKind::Status;
    out.text = clipped(std::move(*text));
  } else if (type == "reasoning") {
    std::optional<std::string> text;
    if (const json::value* summary = member(item, "summary")) text = string_array(*summary);
    if (!text) {
      if (const json::value* content = member(item, "content")) text = string_array(*content);
    }
    out.kind = AssistantThreadItemKind::Status;
    out.text = clipped(text ? std::move(*text) : "Reasoning");
  } else if (type == "contextCompaction") {
    out.kind = AssistantThreadItemKind::Status;
    out.text = clipped("Context compacted");
  } else if (type == "fileChange") {
    out.kind = AssistantThreadItemKind::FileChange;
    std::string text = "File changes";
    const json::value* changes = member(item, "changes");
    auto labels = changes ? detail::change_labels(*changes) : std::vector<std::string>{};
    for (std::size_t n = 0; n < labels.size(); ++n) text += (n == 0 ? ": " : ", ") + labels[n];
    out.text = clipped(std::move(text));
  } else {
    return std::nullopt;
  }
  return out;
}

std::vector<AssistantThreadItem> thread_items(const json::value& thread,
                                              const MappingLimits& limits) {
  std::vector<AssistantThreadItem> items;
  const json::array* turns = array_member(thread, "turns");
  if (limits.item_limit == 0 || !turns) return items;
  for (const auto& turn : *turns) {
    auto created_at = timestamp_string(turn, "startedAt");
    const json::array* turn_items = array_member(turn, "items");
    if (!turn_items) continue;
    for (const auto& item : *turn_items) {
      const json::value* type = member(item, "type");
      if (!type || !type->is_string()) continue;
      std::string_view type_text = type->get_string();
      auto mapped = map_item(item, type_text, limits);
      if (!mapped) continue;
      auto id = value_string(item, "id");
      mapped->id = id ? std::move(*id) : "codex_item_" + std::string(type_text);
      mapped->created_at = created_at;
      items.push_back(std::move(*mapped));
    }
  }
  if (items.size() > limits.item_limit)
    items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(limits.item_limit));
  return items;
}

}  // namespace

std::optional<std::string> value_string(const json::value& object, std::string_view key) {
  if (const json::value* v = member(object, key); v && v->is_string())
    return std::string(v->get_string());
  std::string snake = camel_to_snake_case(key);
  if (snake == key) return std::nullopt;
  if (const json::value* v = member(object, snake); v && v->is_string())
    return std::string(v->get_string());
  return std::nullopt;
}

std::string camel_to_snake_case(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> timestamp_string(const json::value& object, std::string_view key) {
  const json::value* v = member(object, key);
  if (!v) {
    std::string snake = camel_to_snake_case(key);
    if (snake != key) v = member(object, snake);
  }
  if (!v) return std::nullopt;
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return "unix:" + std::to_string(v->get_int64());
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return "unix:" + std::to_string(v->get_uint64());
  return std::nullopt;
}

std::optional<std::string> string_array(const json::value& value) {
  const json::array* list = value.if_array();
  if (!list) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& element : *list) {
    if (!element.is_string()) continue;
    if (!first) joined += '\n';
    first = false;
    joined += element.get_string();
  }
  if (blank(joined)) return std::nullopt;
  return joined;
}

std::string clip_text(std::string_view text, std::size_t max_chars) {
  std::size_t bytes = detail::prefix_bytes_of_chars(text, max_chars);
  if (bytes == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, bytes));
  out += "...";
  return out;
}

std::string text_from_user_content(const json::value& content) {
  std::string joined;
  bool first = true;
  auto add = [&](std::string_view text) {
    if (!first) joined += '\n';
    first = false;
    joined += text;
  };
  const json::array* list = content.if_array();
  if (!list) return joined;
  for (const auto& element : *list) {
    const json::value* type = member(element, "type");
    if (!type || !type->is_string()) continue;
    std::string_view kind = type->get_string();
    if (kind == "text") {
      if (auto text = value_string(element, "text")) add(*text);
    } else if (kind == "image" || kind == "localImage") {
      add("[image]");
    } else if (kind == "skill") {
      if (auto name = value_string(element, "name")) add("[skill: " + *name + "]");
    } else if (kind == "mention") {
      if (auto path = value_string(element, "path")) add("[mention: " + *path + "]");
    }
  }
  return joined;
}

std::optional<AssistantThread> map_codex_thread_with_limits(std::string_view workspace_id,
                                                            const json::value& thread,
                                                            const MappingLimits& limits) {
  auto id = value_string(thread, "id");
  if (!id) return std::nullopt;
  AssistantThread out;
  out.id = std::move(*id);
  out.provider = protocol::AssistantProvider::Codex;
  out.workspace_id = std::string(workspace_id);
  out.title = thread_title(thread);
  out.status = thread_status(thread);
  out.model = value_string(thread, "model");
  auto updated = timestamp_string(thread, "updatedAt");
  if (!updated) updated = timestamp_string(thread, "recencyAt");
  out.updated_at = updated ? std::move(*updated) : "unknown";
  out.active_turn_id = active_turn_id(thread);
  out.items = thread_items(thread, limits);
  return out;
}

}  // namespace nolva::codex_app_server
