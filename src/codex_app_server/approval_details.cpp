// What an approval card says about the changes and permissions it approves.
#include "codex_app_server/detail/approval_details.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "codex_app_server/codex_app_server.hpp"

namespace nolva::codex_app_server::detail {

namespace json = boost::json;

namespace {

const json::value* member(const json::value& object, std::string_view key) {
  const json::object* o = object.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The lines of a file's content; a final line feed ends the last line instead of opening one.
std::vector<std::string_view> content_lines(std::string_view content, bool& ends_with_newline) {
  std::vector<std::string_view> lines;
  ends_with_newline = content.empty() || content.back() == '\n';
  while (!content.empty()) {
    auto lf = content.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(content);
      break;
    }
    lines.push_back(content.substr(0, lf));
    content.remove_prefix(lf + 1);
  }
  return lines;
}

// A whole file added ('+') or deleted ('-') as one hunk.
void whole_file_hunk(std::string& out, std::string_view content, char sign) {
  bool ends_with_newline = true;
  auto lines = content_lines(content, ends_with_newline);
  if (lines.empty()) return;
  std::string count = std::to_string(lines.size());
  out += sign == '+' ? "\n@@ -0,0 +1," + count + " @@" : "\n@@ -1," + count + " +0,0 @@";
  for (auto line : lines) {
    out += '\n';
    out += sign;
    out += line;
  }
  if (!ends_with_newline) out += "\n\\ No newline at end of file";
}

}  // namespace

std::optional<std::string> change_kind(const json::value& change) {
  const json::value* kind = member(change, "kind");
  if (!kind) return std::nullopt;
  if (kind->is_string()) return std::string(kind->get_string());
  return value_string(*kind, "type");
}

std::vector<std::string> change_labels(const json::value& changes) {
  std::vector<std::string> labels;
  const json::array* list = changes.if_array();
  if (!list) return labels;
  for (const auto& change : *list) {
    auto path = value_string(change, "path");
    if (!path) continue;
    auto kind = change_kind(change);
    labels.push_back(kind ? *path + " (" + *kind + ")" : *path);
  }
  return labels;
}

std::string file_change_diff(const json::value& changes) {
  std::string out;
  const json::array* list = changes.if_array();
  if (!list) return out;
  for (const auto& change : *list) {
    auto path = value_string(change, "path");
    if (!path) continue;
    if (!out.empty()) out += '\n';
    auto kind = change_kind(change);
    const json::value* kind_value = member(change, "kind");
    auto moved = kind_value ? value_string(*kind_value, "movePath") : std::nullopt;
    // A moved file is named by its new path on the "b/" side, as git names a rename.
    const std::string& to = moved ? *moved : *path;
    out += "diff --git a/" + *path + " b/" + to;
    if (kind) {
      out += "\nkind: " + *kind;
      if (moved) out += ", moved to " + *moved;
    }
    out += "\n--- a/" + *path + "\n+++ b/" + to;
    std::string diff = value_string(change, "diff").value_or("");
    if (kind == "add") {
      whole_file_hunk(out, diff, '+');
    } else if (kind == "delete") {
      whole_file_hunk(out, diff, '-');
    } else if (!diff.empty()) {
      if (diff.back() == '\n') diff.pop_back();
      out += '\n';
      out += diff;
    }
  }
  return out;
}

std::vector<std::string> permission_lines(const json::value& permissions) {
  std::vector<std::string> lines;
  if (const json::value* network = member(permissions, "network")) {
    const json::value* enabled = member(*network, "enabled");
    if (enabled && enabled->is_bool())
      lines.push_back(enabled->get_bool() ? "Network access" : "No network access");
  }
  const json::value* file_system = member(permissions, "fileSystem");
  if (!file_system || file_system->is_null()) file_system = member(permissions, "file_system");
  if (!file_system) return lines;
  for (auto [key, words] : {std::pair{"read", "Read access to "}, {"write", "Write access to "}}) {
    const json::value* paths = member(*file_system, key);
    if (!paths || !paths->is_array()) continue;
    for (const auto& path : paths->get_array())
      if (path.is_string()) lines.push_back(words + std::string(path.get_string()));
  }
  return lines;
}

std::string clip_details(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The note and its line feed count against the limit too.
  const std::size_t tail = 1 + kDetailsTruncated.size();
  const std::size_t room = limit > tail ? limit - tail : 0;
  // Whole lines when a line feed is in reach (the text before it is at most `room` bytes),
  // else whole UTF-8 characters.
  std::size_t end = text.rfind('\n', room);
  if (end == std::string::npos) {
    end = room;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  text.resize(end);
  text += '\n';
  text += kDetailsTruncated;
  return text;
}

}  // namespace nolva::codex_app_server::detail
