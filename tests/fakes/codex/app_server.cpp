// The fake `codex app-server --stdio`: a scripted JSON-RPC peer shaped like the real program
// (integer ids on its own requests, the turn as params.turn.id, an extra top-level member on
// every notification, some notifications without a threadId). What it plays is described in
// fakes/app_server_scenario.hpp.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "fake_codex.hpp"
#include "fakes/app_server_scenario.hpp"
#include "fakes/codex_scenario.hpp"

namespace nolva::fakes::codex {
namespace {

namespace json = boost::json;
namespace fake = nolva::fakes::app_server;

constexpr std::int64_t kSomeTime = 1797308016;

void append_line(const char* env_name, std::string_view line) {
  const char* path = std::getenv(env_name);
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so the lines of several fakes never interleave.
  std::string text(line);
  text += '\n';
  write_all(fd, text);
  ::close(fd);
}

class Peer {
 public:
  Peer() : scenario_(initial_scenario()), threads_file_(threads_file()) { load_script(); }

  int run() {
    note_pid("app-server");
    run_actions("@start", json::value());
    while (auto message = next_message()) {
      if (is_request(*message)) handle_request(*message);
    }
    return 0;
  }

 private:
  // The scenario file, when set and not empty, wins over the scenario variable: a test that
  // drives several turns through one daemon changes it between turns.
  static std::string initial_scenario() {
    if (const char* path = std::getenv(fake::env::kScenarioFile)) {
      std::ifstream in(path);
      std::string name;
      if (in >> name) return name;
    }
    return env_text(fake::env::kScenario).value_or("plain");
  }

  static std::string threads_file() {
    if (auto path = env_text(fake::env::kThreadsFile)) return *path;
    if (auto path = env_text(fake::env::kScenarioFile); path && !path->empty())
      return *path + ".threads";
    return {};
  }

  // --- threads kept across children (the state Codex keeps on disk) ---

  // The kept threads, the most recently saved first.
  json::array stored_threads() const {
    if (threads_file_.empty()) return {};
    std::ifstream in(threads_file_);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    json::value value = json::parse(text.str(), ec);
    if (ec || !value.is_array()) return {};
    return value.get_array();
  }

  std::optional<json::object> stored_thread(std::string_view id) const {
    for (const auto& thread : stored_threads())
      if (thread.is_object() && thread.at("id") == json::value(id)) return thread.get_object();
    return std::nullopt;
  }

  // Saves the thread as this child sees it; another child reads it as not loaded.
  void save_thread(const std::string& id) {
    if (threads_file_.empty() || id.empty()) return;
    json::object thread = make_thread(id).get_object();
    thread["status"] = json::object{{"type", "notLoaded"}};
    json::array threads{thread};
    for (auto& other : stored_threads())
      if (!(other.is_object() && other.at("id") == json::value(id))) threads.push_back(other);
    std::string temp = threads_file_ + ".tmp." + std::to_string(::getpid());
    {
      std::ofstream out(temp, std::ios::trunc);
      out << json::serialize(threads);
    }
    std::rename(temp.c_str(), threads_file_.c_str());
  }

  // --- input ---

  std::optional<json::value> next_message() {
    for (;;) {
      auto line = next_line();
      if (!line) return std::nullopt;
      append_line(fake::env::kLog, *line);
      boost::system::error_code ec;
      json::value value = json::parse(*line, ec);
      if (!ec) return value;
    }
  }

  std::optional<std::string> next_line() {
    for (;;) {
      auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static bool is_request(const json::value& message) {
    const auto* object = message.if_object();
    return object && object->contains("method") && object->at("method").is_string();
  }

  // Answers the daemon's requests until the answer to our own request `id` arrives.
  void wait_for_answer(const json::value& id) {
    while (auto message = next_message()) {
      if (is_request(*message)) {
        handle_request(*message);
        continue;
      }
      const auto* object = message->if_object();
      if (object && object->contains("id") && object->at("id") == id) return;
    }
    std::exit(0);
  }

  // --- output ---

  static void emit(const json::value& message) {
    std::string text = json::serialize(message);
    text += '\n';
    write_all(1, text);
  }

  static void notify(std::string_view method, json::object params) {
    emit(json::object{
        {"method", method}, {"params", std::move(params)}, {"emittedAtMs", kSomeTime * 1000}});
  }

  static void reply(const json::value& id, json::value result) {
    emit(json::object{{"id", id}, {"result", std::move(result)}});
  }

  // --- script ---

  void load_script() {
    const char* path = std::getenv(fake::env::kScript);
    if (!path) return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      script_[line.substr(0, tab)].push_back(line.substr(tab + 1));
    }
  }

  bool run_actions(const std::string& method, const json::value& id) {
    auto it = script_.find(method + "#" + std::to_string(++seen_[method]));
    if (it == script_.end()) it = script_.find(method);
    if (it == script_.end()) return false;
    std::string id_text = json::serialize(id);
    for (const auto& action : it->second) {
      if (action.rfind("!stderr ", 0) == 0) {
        write_all(2, action.substr(8) + "\n");
      } else if (action == "!exit") {
        std::exit(0);
      } else if (action == "!hang") {
        for (;;) ::pause();
      } else if (action == "!helper" || action == "!helper-pipes" || action == "!stray-pipes") {
        start_helper(action);
      } else {
        std::string text = action;
        for (auto at = text.find("$ID"); at != std::string::npos;
             at = text.find("$ID", at + id_text.size()))
          text.replace(at, 3, id_text);
        write_all(1, text + "\n");
      }
    }
    return true;
  }

  static void start_helper(const std::string& kind) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (kind == "!helper") {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      if (kind == "!stray-pipes") ::setsid();
      ::sleep(600);
      ::_exit(0);
    }
    // Noted by the parent, so the pid is on file before anything can kill the helper.
    if (pid > 0) append_line(nolva::fakes::env::kPidFile, "helper " + std::to_string(pid));
  }

  // --- the daemon's requests ---

  void handle_request(const json::value& message) {
    const auto& object = message.get_object();
    std::string method(object.at("method").get_string());
    json::value id = object.contains("id") ? object.at("id") : json::value();
    json::value params = object.contains("params") ? object.at("params") : json::value();
    if (run_actions(method, id)) return;
    auto text = [&](std::string_view key) -> std::string {
      const auto* p = params.if_object();
      const json::value* v = p ? p->if_contains(key) : nullptr;
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };

    if (method == "initialize") {
      reply(id, {{"userAgent", "nolva/0.0.0-fake"},
                 {"codexHome", "/nonexistent"},
                 {"platformFamily", "unix"},
                 {"platformOs", "linux"}});
      notify("remoteControl/status/changed", {{"status", "disabled"}});
    } else if (method == "thread/start") {
      if (scenario_ == "create_fails") {
        emit(json::object{{"error", {{"code", -32600}, {"message", "no model is available"}}},
                          {"id", id}});
        return;
      }
      model_ = text("model");
      cwd_ = text("cwd");
      json::value thread = make_thread(std::string(fake::kNewThreadId));
      reply(
          id,
          {{"thread", thread}, {"model", model_}, {"cwd", cwd_}, {"approvalPolicy", "on-request"}});
      notify("thread/started", {{"thread", thread}});
      save_thread(std::string(fake::kNewThreadId));
    } else if (method == "thread/name/set") {
      names_[text("threadId")] = text("name");
      save_thread(text("threadId"));
      reply(id, json::object());
      notify("thread/name/updated", {{"threadId", text("threadId")}, {"threadName", text("name")}});
    } else if (method == "thread/read") {
      notify("deprecationNotice",
             {{"summary", "Full-history hydration is deprecated"}, {"details", nullptr}});
      json::value thread = make_thread(text("threadId"));
      // A thread this child has not touched is read as Codex kept it.
      if (turn_status_.empty() && !names_.contains(text("threadId"))) {
        if (auto stored = stored_thread(text("threadId"))) thread = std::move(*stored);
      }
      reply(id, {{"thread", std::move(thread)}, {"readState", {{"firstUnread", nullptr}}}});
      // The second read after turn/start is the publication of turn/started: from then on
      // the daemon is following the turn.
      if (reads_in_turn_ >= 0 && ++reads_in_turn_ == 2) fail_mid_turn();
    } else if (method == "thread/resume") {
      cwd_ = text("cwd");
      reply(id, {{"thread", make_thread(text("threadId"))}, {"cwd", cwd_}});
    } else if (method == "thread/list") {
      reply(id, {{"data", listed_threads(params)},
                 {"nextCursor", nullptr},
                 {"backwardsCursor", nullptr}});
    } else if (method == "turn/start") {
      start_turn(id, params);
    } else if (method == "turn/interrupt") {
      reply(id, json::object());
      if (turn_status_ == "inProgress") complete_turn("interrupted");
    } else if (!id.is_null()) {
      emit(json::object{
          {"error",
           {{"code", -32600}, {"message", "Invalid request: unknown variant `" + method + "`"}}},
          {"id", id}});
    }
  }

  // --- threads ---

  std::string agent_text() const {
    return scenario_ == "markdown" ? std::string(fake::kMarkdownAnswer) : "Hello from the fake";
  }

  json::value make_thread(const std::string& id) {
    json::array turns;
    if (!turn_status_.empty()) {
      json::array items;
      items.push_back({{"type", "userMessage"},
                       {"id", "item_user_1"},
                       {"content", json::array{json::object{{"type", "text"},
                                                            {"text", user_text_},
                                                            {"text_elements", json::array()}}}}});
      if (!file_changes_.empty())
        items.push_back({{"type", "fileChange"},
                         {"id", kFileChangeItem},
                         {"changes", file_changes_},
                         {"status", turn_status_ == "inProgress" ? "inProgress" : "completed"}});
      if (turn_status_ != "inProgress")
        items.push_back({{"type", "agentMessage"},
                         {"id", "item_agent_1"},
                         {"text", agent_text()},
                         {"phase", "final_answer"}});
      turns.push_back({{"id", fake::kTurnId},
                       {"items", std::move(items)},
                       {"status", turn_status_},
                       {"error", nullptr},
                       {"startedAt", kSomeTime + 60}});
    }
    json::object status{{"type", turn_status_ == "inProgress" ? "active" : "idle"}};
    if (turn_status_ == "inProgress") {
      json::array flags;
      if (awaiting_approval_) flags.push_back("waitingOnApproval");
      status["activeFlags"] = std::move(flags);
    }
    json::value name_value = nullptr;
    if (auto name = names_.find(id); name != names_.end()) {
      name_value = name->second;
    } else if (auto stored = stored_thread(id); stored && stored->contains("name")) {
      name_value = stored->at("name");
    }
    return json::object{
        {"id", id},
        {"preview", user_text_},
        {"ephemeral", false},
        {"modelProvider", "openai"},
        {"model", model_.empty() ? "gpt-fake" : model_},
        {"createdAt", kSomeTime},
        {"updatedAt", kSomeTime + 60},
        {"recencyAt", kSomeTime + 60},
        {"status", std::move(status)},
        {"cwd", cwd_},
        {"source", "vscode"},
        {"gitInfo", nullptr},
        {"name", std::move(name_value)},
        {"turns", std::move(turns)}};
  }

  json::array listed_threads(const json::value& params) {
    std::int64_t limit = fake::kListedThreads;
    if (const auto* p = params.if_object(); p && p->contains("limit") && p->at("limit").is_int64())
      limit = p->at("limit").get_int64();
    json::array data;
    for (auto& thread : stored_threads()) {
      if (static_cast<std::int64_t>(data.size()) >= limit) return data;
      data.push_back(std::move(thread));
    }
    for (int n = 1; n <= fake::kListedThreads && static_cast<std::int64_t>(data.size()) < limit;
         ++n) {
      std::string id = "thr_list_" + std::to_string(n);
      json::object thread{
          {"id", id},
          {"preview", "Listed thread " + std::to_string(n) + "\nsecond line"},
          {"modelProvider", "openai"},
          {"updatedAt", kSomeTime - n},
          {"recencyAt", kSomeTime - n},
          {"status", {{"type", "idle"}}},
          {"name", n % 2 == 0 ? json::value("Named " + std::to_string(n)) : json::value(nullptr)},
          {"turns", json::array()}};
      data.push_back(std::move(thread));
    }
    return data;
  }

  // --- turns ---

  void start_turn(const json::value& id, const json::value& params) {
    thread_ = params.as_object().contains("threadId")
                  ? std::string(params.at("threadId").as_string())
                  : "";
    if (const auto* input = params.as_object().if_contains("input");
        input && input->is_array() && !input->as_array().empty()) {
      const auto& first = input->as_array()[0];
      if (first.is_object() && first.as_object().contains("text"))
        user_text_ = std::string(first.at("text").as_string());
    }
    if (scenario_ == "turn_without_id") {
      reply(id, {{"turn", {{"items", json::array()}, {"status", "inProgress"}}}});
      return;
    }
    turn_status_ = "inProgress";
    save_thread(thread_);
    reply(id, {{"turn", turn_object()}});
    notify(
        "thread/status/changed",
        {{"threadId", thread_}, {"status", {{"type", "active"}, {"activeFlags", json::array()}}}});
    notify("turn/started", {{"threadId", thread_}, {"turn", turn_object()}});

    if (scenario_ == "plain" || scenario_ == "markdown") {
      for (int n = 0; n < 3; ++n)
        notify("item/agentMessage/delta", {{"threadId", thread_},
                                           {"turnId", fake::kTurnId},
                                           {"itemId", "item_agent_1"},
                                           {"delta", "Hel"}});
      notify("configWarning", {{"summary", "no threadId here"}, {"details", nullptr}});
      notify("item/completed",
             {{"threadId", "thr_other"},
              {"turnId", "turn_other"},
              {"item", {{"type", "agentMessage"}, {"id", "x"}, {"text", "elsewhere"}}}});
      notify("turn/completed", {{"threadId", "thr_other"},
                                {"turn", {{"id", fake::kTurnId}, {"status", "completed"}}}});
      notify(
          "item/completed",
          {{"threadId", thread_},
           {"turnId", fake::kTurnId},
           {"item",
            {{"type", "agentMessage"}, {"id", "item_agent_1"}, {"text", agent_text()}}}});
      complete_turn("completed");
    } else if (scenario_ == "other_turn") {
      notify("turn/completed",
             {{"threadId", thread_}, {"turn", {{"id", "turn_other"}, {"status", "completed"}}}});
      notify("turn/completed", {{"threadId", thread_}, {"turnId", "turn_other"}});
      json::value request_id = 9;
      emit(json::object{
          {"id", request_id},
          {"method", "item/tool/requestUserInput"},
          {"params",
           {{"threadId", thread_}, {"turnId", fake::kTurnId}, {"questions", json::array()}}}});
      wait_for_answer(request_id);
      complete_turn("completed");
    } else if (scenario_ == "approval_command") {
      approval(0, "item/commandExecution/requestApproval",
               {{"threadId", thread_},
                {"turnId", fake::kTurnId},
                {"itemId", "item_cmd_1"},
                {"command", "ls -la"},
                {"cwd", "/w"},
                {"approvalId", nullptr}});
    } else if (scenario_ == "approval_file") {
      approval(4, "item/fileChange/requestApproval",
               {{"threadId", thread_},
                {"turnId", fake::kTurnId},
                {"itemId", "item_file_1"},
                {"grantRoot", "/w/src"},
                {"reason", "needs to write"}});
    } else if (scenario_ == "approval_permissions") {
      approval(12, "item/permissions/requestApproval",
               {{"threadId", thread_},
                {"turnId", fake::kTurnId},
                {"itemId", "item_perm_1"},
                {"reason", "needs the network"},
                {"cwd", "/w"},
                {"permissions", {{"network", {{"enabled", true}}}, {"fileSystem", nullptr}}}});
    } else if (scenario_ == "approval_file_changes") {
      file_changes_ = json::parse(fake::kFileChanges).as_array();
      save_thread(thread_);
      notify("item/started", {{"threadId", thread_},
                              {"turnId", fake::kTurnId},
                              {"item",
                               {{"type", "fileChange"},
                                {"id", kFileChangeItem},
                                {"changes", file_changes_},
                                {"status", "inProgress"}}}});
      approval(5, "item/fileChange/requestApproval",
               {{"threadId", thread_},
                {"turnId", fake::kTurnId},
                {"itemId", kFileChangeItem},
                {"reason", nullptr},
                {"grantRoot", nullptr}});
    } else if (scenario_ == "approval_permission_grants") {
      approval(13, "item/permissions/requestApproval",
               {{"threadId", thread_},
                {"turnId", fake::kTurnId},
                {"itemId", "item_perm_2"},
                {"reason", "needs the network and the project"},
                {"cwd", "/w"},
                {"permissions",
                 {{"network", {{"enabled", true}}},
                  {"fileSystem", {{"read", {"/w/docs"}}, {"write", {"/w/src", "/w/tests"}}}}}}});
    } else if (scenario_ == "unknown_request") {
      json::value ours = 3;
      json::value theirs = "req-x";
      emit(json::object{{"id", ours},
                        {"method", "item/tool/requestUserInput"},
                        {"params", {{"threadId", thread_}, {"turnId", fake::kTurnId}}}});
      emit(json::object{
          {"id", theirs},
          {"method", "item/commandExecution/requestApproval"},
          {"params",
           {{"threadId", "thr_other"}, {"turnId", "turn_other"}, {"command", "rm -rf /"}}}});
      wait_for_answer(ours);
      wait_for_answer(theirs);
      complete_turn("completed");
    } else if (scenario_ == "exit_mid_turn" || scenario_ == "not_json") {
      reads_in_turn_ = 0;
    }
    // hold: the turn runs until turn/interrupt.
  }

  void fail_mid_turn() {
    if (scenario_ == "not_json") {
      write_all(1, "{\n");
      return;
    }
    notify("item/agentMessage/delta", {{"threadId", thread_},
                                       {"turnId", fake::kTurnId},
                                       {"itemId", "item_agent_1"},
                                       {"delta", "Hel"}});
    std::exit(0);
  }

  void approval(std::int64_t request_id, std::string_view method, json::object params) {
    awaiting_approval_ = true;
    notify("thread/status/changed",
           {{"threadId", thread_},
            {"status", {{"type", "active"}, {"activeFlags", {"waitingOnApproval"}}}}});
    json::value id = request_id;
    emit(json::object{{"id", id}, {"method", method}, {"params", std::move(params)}});
    wait_for_answer(id);
    awaiting_approval_ = false;
    notify("serverRequest/resolved", {{"threadId", thread_}, {"requestId", id}});
    complete_turn("completed");
  }

  json::object turn_object() const {
    return {{"id", fake::kTurnId},    {"items", json::array()}, {"itemsView", "notLoaded"},
            {"status", turn_status_}, {"error", nullptr},       {"startedAt", kSomeTime + 60}};
  }

  void complete_turn(std::string status) {
    turn_status_ = std::move(status);
    save_thread(thread_);
    notify("thread/status/changed", {{"threadId", thread_}, {"status", {{"type", "idle"}}}});
    notify("turn/completed", {{"threadId", thread_}, {"turn", turn_object()}});
  }

  static constexpr std::string_view kFileChangeItem = "item_files_1";

  std::string scenario_;
  std::string threads_file_;
  json::array file_changes_;  // the turn's fileChange item, when the scenario has one
  std::map<std::string, std::vector<std::string>> script_;
  std::map<std::string, int> seen_;
  std::map<std::string, std::string> names_;
  std::string buffer_;
  std::string model_;
  std::string cwd_;
  std::string thread_;
  std::string user_text_;
  std::string turn_status_;  // empty before any turn
  bool awaiting_approval_ = false;
  int reads_in_turn_ = -1;  // counts thread/read after turn/start in the failing scenarios
};

}  // namespace

int app_server_main(Args args) {
  if (args.size() != 1 || args[0] != "--stdio") {
    write_all(2, "fake codex app-server: expected exactly --stdio\n");
    return 2;
  }
  return Peer().run();
}

}  // namespace nolva::fakes::codex
