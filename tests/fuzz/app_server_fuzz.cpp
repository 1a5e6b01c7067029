// Any bytes as the app-server's standard output: the reader cuts them into the lines a plain
// split would give (whatever the read sizes), stops at the first line that is not UTF-8, and
// every JSON value on a line goes through what the client and the turn follower do with it.
// Whatever they produce must hold the mapping's limits, stay UTF-8 (a clip never ends inside
// a character), and survive the ways it leaves the daemon: an envelope to the broker, or a
// line back to the app-server.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "codex_app_server/codex_app_server.hpp"
#include "codex_app_server/detail/json_writer.hpp"
#include "codex_app_server/detail/line_reader.hpp"
#include "codex_app_server/detail/turn.hpp"
#include "platform/strict_json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8_text.hpp"
#include "protocol/protocol.hpp"

namespace {

namespace json = boost::json;
namespace cas = nolva::codex_app_server;
using nolva::platform::check_utf8;

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t chars_of(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// What a reader of the stream must deliver: lines cut at line feeds, one carriage return
// before the line feed dropped, a last line without its line feed kept as it is.
std::vector<std::string_view> expected_lines(std::string_view stream) {
  std::vector<std::string_view> lines;
  while (!stream.empty()) {
    auto lf = stream.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(stream);
      break;
    }
    auto line = stream.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    stream.remove_prefix(lf + 1);
  }
  return lines;
}

// The record goes to the broker inside an envelope; the broker's decoder must read back the
// same record.
void check_mapped(const cas::MappingLimits& limits, const nolva::protocol::AssistantThread& t) {
  using Kind = nolva::protocol::AssistantThreadItemKind;
  check(t.items.size() <= limits.item_limit);
  check(!check_utf8(t.title) && !t.title.empty());
  check(!check_utf8(t.updated_at));
  for (const auto& item : t.items) {
    check(!check_utf8(item.text) && !check_utf8(item.id));
    if (item.kind != Kind::User && item.kind != Kind::Assistant)
      check(chars_of(item.text) <= limits.text_limit + 3);
  }
  auto envelope = nolva::protocol::outbound_envelope(
      "msg_fuzz", nolva::protocol::AssistantThreadUpdated{t.workspace_id, t});
  auto text = nolva::protocol::encode_envelope(envelope);
  auto back = nolva::protocol::decode_envelope(text);
  check(back && *back == envelope);
}

void map_thread(const json::value& thread, const cas::MappingLimits& small) {
  for (const auto& limits : {cas::MappingLimits{}, small}) {
    auto mapped = cas::map_codex_thread_with_limits("workspace_0123456789abcdef", thread, limits);
    check(mapped.has_value() == cas::value_string(thread, "id").has_value());
    if (mapped) check_mapped(limits, *mapped);
  }
}

// A line that is not its own JSON text back would make the app-server read something else.
void check_written(const json::value& value) {
  std::string out, error;
  if (!cas::detail::append_sorted_json(out, value, error)) {
    check(!error.empty());
    return;
  }
  check(out.find('\n') == std::string::npos);
  auto back = nolva::platform::parse_strict(out);
  check(back && *back == value);
}

void classify(const json::value& message, const cas::MappingLimits& small) {
  auto id = cas::json_rpc_id(message);
  if (id) {
    check(id->is_number() || id->is_string());
    std::string label = cas::json_rpc_id_label(*id);
    if (id->is_string()) check(label == id->get_string());
    check_written(*id);
  }

  const json::value* method = member(message, "method");
  const json::value* params = member(message, "params");
  json::value no_params;
  const json::value& p = params ? *params : no_params;
  (void)cas::detail::notification_turn_id(p);
  if (method && method->is_string()) {
    std::string_view name = method->get_string();
    (void)cas::detail::should_publish_thread_update(name);
    if (id) {
      if (auto approval = cas::detail::pending_approval_from_server_request(*id, name, p)) {
        check(!check_utf8(approval->summary) && !check_utf8(approval->approval_id));
        for (bool cancel : {false, true}) {
          json::value answer = cas::detail::approval_answer(*approval, cancel);
          check(answer.is_object());
          if (approval->kind == cas::detail::ApprovalKind::Permissions) {
            const json::object& granted = answer.at("permissions").as_object();
            for (const auto& kv : granted)
              check(kv.key() == "network" || kv.key() == "fileSystem");
            if (cancel) check(granted.empty());
          }
          check_written(answer);
        }
      }
    }
  }

  // Where threads arrive: thread/read and thread/start results, thread/list pages and
  // notifications; the message itself stands in for any of them.
  map_thread(message, small);
  for (const json::value* holder : {member(message, "result"), params}) {
    if (!holder) continue;
    if (const json::value* thread = member(*holder, "thread")) map_thread(*thread, small);
    if (const json::value* data = member(*holder, "data"); data && data->is_array())
      for (const auto& thread : data->get_array()) map_thread(thread, small);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);

  // Small limits picked by the input itself, so clipping and dropping are reached often.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : stream.substr(0, 64)) h = (h ^ c) * 16777619u;
  const cas::MappingLimits small{h % 6, (h >> 8) % 40, (h >> 16) % 24};

  // The real reader on a file holding the stream: 8 KiB reads, lines across their ends.
  nolva::platform::UniqueFd fd(::memfd_create("stdout", MFD_CLOEXEC));
  check(static_cast<bool>(fd));
  for (std::string_view rest = stream; !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    check(n > 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  check(::lseek(fd.get(), 0, SEEK_SET) == 0);
  std::vector<std::string> lines;
  auto end = cas::detail::read_lines(fd.get(), -1, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });

  auto want = expected_lines(stream);
  std::size_t valid = 0;
  while (valid < want.size() && !check_utf8(want[valid])) ++valid;
  check(lines.size() == valid);
  for (std::size_t i = 0; i < valid; ++i) check(lines[i] == want[i]);
  if (valid < want.size())
    check(end.kind == cas::detail::ReadEnd::Kind::Error && end.error == cas::detail::kInvalidUtf8);
  else
    check(end.kind == cas::detail::ReadEnd::Kind::EndOfStream);

  // Any other cut of the same stream gives the same lines.
  cas::detail::LineSplitter splitter;
  std::vector<std::string> split;
  auto collect = [&](std::string_view line) {
    split.emplace_back(line);
    return true;
  };
  std::size_t step = 1 + h % 13;
  for (std::size_t at = 0; at < stream.size(); at += step) splitter.feed(stream.substr(at, step), collect);
  if (auto last = splitter.finish()) split.push_back(std::move(*last));
  check(split.size() == want.size());
  for (std::size_t i = 0; i < want.size(); ++i) check(split[i] == want[i]);

  // What the standard output reader does with each line, then with each value.
  for (const auto& line : lines) {
    auto trimmed = nolva::platform::trim_unicode_whitespace(line);
    if (trimmed.empty()) continue;
    auto value = nolva::platform::parse_strict(trimmed);
    if (!value) {
      check(!value.error().message.empty());
      continue;
    }
    classify(*value, small);
  }
  return 0;
}
