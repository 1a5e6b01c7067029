#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "codex_app_server/codex_app_server.hpp"
#include "workspace/workspace.hpp"

namespace nolva::codex_app_server {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr MappingLimits kListLimits{0, 240, 240};
constexpr std::size_t kSnapshotItems = 20;

Result<CodexAppServerClient, CodexAppServerError> started_client(const AppServerCommand& command) {
  auto client = CodexAppServerClient::spawn(command);
  if (!client) return client.error();
  if (auto r = client->initialize(); !r) return r.error();
  return std::move(*client);
}

// The most recent threads of one workspace, as the app-server lists them.
Result<json::value, CodexAppServerError> list_threads(CodexAppServerClient& client,
                                                      std::string_view label,
                                                      const fs::path& root) {
  std::string id = client.next_request_id(label);
  return client.request(id, "thread/list",
                        {{"cwd", root.string()},
                         {"limit", 5},
                         {"sortKey", "recency_at"},
                         {"sortDirection", "desc"},
                         {"useStateDbOnly", true}});
}

const json::array* data_of(const json::value& result) {
  const json::object* object = result.if_object();
  const json::value* data = object ? object->if_contains("data") : nullptr;
  return data ? data->if_array() : nullptr;
}

// As listed: the record needs no items, so the turns are not asked for.
Result<json::value, CodexAppServerError> read_thread_without_turns(CodexAppServerClient& client,
                                                                  std::string_view thread_id) {
  std::string id = client.next_request_id("thread_read");
  auto result =
      client.request(id, "thread/read", {{"threadId", thread_id}, {"includeTurns", false}});
  if (!result) return result.error();
  const json::object* object = result->if_object();
  const json::value* thread = object ? object->if_contains("thread") : nullptr;
  if (!thread) return CodexAppServerError::missing_result(id);
  return *thread;
}

}  // namespace

Result<WorkspaceThreads, CodexAppServerError> load_workspace_threads(
    std::string_view machine_id, const std::vector<fs::path>& roots,
    const AppServerCommand& command, const ThreadIdsByRoot& also_read) {
  WorkspaceThreads threads;
  if (roots.empty()) return threads;
  auto client = started_client(command);
  if (!client) return client.error();
  for (const auto& root : roots) {
    auto result = list_threads(*client, "thread_list", root);
    if (!result) return result.error();
    std::string workspace_id = workspace::workspace_id(machine_id, root);
    std::vector<protocol::AssistantThread> mapped;
    if (const json::array* data = data_of(*result)) {
      for (const auto& element : *data)
        if (auto thread = map_codex_thread_with_limits(workspace_id, element, kListLimits))
          mapped.push_back(std::move(*thread));
    }
    if (auto also = also_read.find(root); also != also_read.end()) {
      for (const auto& id : also->second) {
        bool listed = std::any_of(mapped.begin(), mapped.end(),
                                  [&](const protocol::AssistantThread& t) { return t.id == id; });
        if (listed) continue;
        // One that cannot be read is left out; the list itself still stands.
        auto read = read_thread_without_turns(*client, id);
        if (!read) continue;
        if (auto thread = map_codex_thread_with_limits(workspace_id, *read, kListLimits))
          mapped.push_back(std::move(*thread));
      }
    }
    threads[root] = std::move(mapped);
  }
  return threads;
}

Result<std::optional<protocol::AssistantThread>, CodexAppServerError> load_thread_snapshot(
    std::string_view machine_id, const fs::path& root, std::string_view thread_id,
    std::optional<std::uint64_t> item_limit, const AppServerCommand& command) {
  auto client = started_client(command);
  if (!client) return client.error();
  auto result = list_threads(*client, "thread_list_ids", root);
  if (!result) return result.error();
  bool listed = false;
  if (const json::array* data = data_of(*result)) {
    for (const auto& element : *data) listed |= value_string(element, "id") == thread_id;
  }
  // Only the 5 most recent threads of a workspace can be read this way.
  if (!listed) return std::optional<protocol::AssistantThread>();
  auto thread = client->read_thread(thread_id);
  if (!thread) return thread.error();
  MappingLimits limits{kSnapshotItems, 1000, 500};
  if (item_limit)
    limits.item_limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(*item_limit, kSnapshotItems));
  return map_codex_thread_with_limits(workspace::workspace_id(machine_id, root), *thread, limits);
}

Result<std::optional<protocol::AssistantThread>, CodexAppServerError>
publish_thread_update_with_overlay(CodexAppServerClient& client, std::string_view workspace_id,
                                   std::string_view thread_id, const EventSender& events,
                                   const std::optional<std::string>& active_turn_id) {
  auto thread = client.read_thread(thread_id);
  if (!thread) return thread.error();
  auto mapped = map_codex_thread_with_limits(workspace_id, *thread, MappingLimits{20, 1000, 500});
  if (!mapped) return std::optional<protocol::AssistantThread>();
  if (active_turn_id) mapped->active_turn_id = active_turn_id;
  events.send(CodexThreadEvent{CodexThreadEvent::Updated{*mapped, std::string(workspace_id)}});
  return mapped;
}

}  // namespace nolva::codex_app_server
