#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <boost/json/object.hpp>

#include "codex_app_server/codex_app_server.hpp"
#include "codex_app_server/detail/json_writer.hpp"
#include "codex_app_server/detail/line_reader.hpp"
#include "platform/codex_program.hpp"
#include "platform/log_line.hpp"
#include "platform/pipe.hpp"
#include "platform/thread_body.hpp"
#include "platform/process.hpp"
#include "platform/strict_json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8_text.hpp"

namespace nolva::codex_app_server {

namespace json = boost::json;
using platform::UniqueFd;
using Kind = CodexAppServerError::Kind;

std::string CodexAppServerError::message() const {
  switch (kind) {
    case Kind::Spawn:
      return "failed to start Codex app-server: " + detail;
    case Kind::MissingPipe:
      return "Codex app-server missing " + detail + " pipe";
    case Kind::Io:
      return "Codex app-server I/O failed: " + detail;
    case Kind::InvalidJson:
      return "Codex app-server returned invalid JSON: " + detail;
    case Kind::Request:
      return "Codex app-server request " + id + " failed: " + detail;
    case Kind::MissingResult:
      return "Codex app-server response " + id + " did not include result";
  }
  return detail;
}

namespace {

constexpr std::string_view kUnsupportedCallback =
    "Nolva does not support this Codex app-server callback yet";
constexpr auto kStopGrace = std::chrono::milliseconds(500);
constexpr auto kStopStep = std::chrono::milliseconds(25);

CodexAppServerError io_error(int err) {
  return {Kind::Io, std::generic_category().message(err), {}};
}

Result<void, CodexAppServerError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) return CodexAppServerError{Kind::Io, "failed to write whole buffer", {}};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void read_stdout(UniqueFd& fd, int stop_fd, platform::Channel<ReaderItem>::Sender& sender) {
  auto end = detail::read_lines(fd.get(), stop_fd, [&](std::string_view line) {
    auto trimmed = platform::trim_unicode_whitespace(line);
    if (trimmed.empty()) return true;
    auto parsed = platform::parse_strict(trimmed);
    ReaderItem item;
    if (parsed)
      item.value = std::move(*parsed);
    else
      item.error = parsed.error().message;
    return sender.send(std::move(item));
  });
  if (end.kind == detail::ReadEnd::Kind::Error) sender.send(ReaderItem{std::nullopt, end.error});
  // The closed pipe and the dropped sender are how the client learns that the output ended.
  fd.reset();
  sender = {};
}

void read_stderr(UniqueFd& fd, int stop_fd, int log_fd) {
  auto end = detail::read_lines(fd.get(), stop_fd, [&](std::string_view line) {
    std::string text = "[codex-app-server] ";
    text += line;
    platform::LogLine(text).emit_to(log_fd);
    return true;
  });
  if (end.kind != detail::ReadEnd::Kind::Error) return;
  platform::LogLine("[codex-app-server] stderr read failed: " + end.error).emit_to(log_fd);
  // Nothing more is copied, but the pipe stays drained: closing it would turn the
  // app-server's next diagnostic into a broken pipe (or a SIGPIPE death).
  detail::drain(fd.get(), stop_fd);
}

// The reader threads. A failed reader closes its pipe and drops its sender as it ends, so
// the client sees the output end and the request waiting on it fails with an answer.
void stdout_reader(UniqueFd fd, int stop_fd, platform::Channel<ReaderItem>::Sender sender) {
  platform::run_thread_body(
      "app-server-stdout", [&] { read_stdout(fd, stop_fd, sender); }, [](std::string_view) {});
}

void stderr_reader(UniqueFd fd, int stop_fd, int log_fd) {
  platform::run_thread_body(
      "app-server-stderr", [&] { read_stderr(fd, stop_fd, log_fd); }, [](std::string_view) {});
}

}  // namespace

struct CodexAppServerClient::State {
  platform::Child child;
  UniqueFd stdin_fd;
  platform::Channel<ReaderItem>::Receiver messages;
  std::deque<json::value> queued_messages;
  std::uint64_t next_request_number = 0;
  // Closing stop_write tells both readers to end once their stream has nothing to read, so
  // a process outside the child's group that still holds a pipe cannot keep them alive.
  UniqueFd stop_read;
  UniqueFd stop_write;
  std::thread stdout_thread;
  std::thread stderr_thread;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { stop(); }

  void stop() {
    stdin_fd.reset();
    if (child.running()) {
      // The child stays unreaped meanwhile, so its group id cannot be reused before the kill.
      auto deadline = std::chrono::steady_clock::now() + kStopGrace;
      for (;;) {
        auto ended = child.try_wait_unreaped();
        if (!ended || *ended || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kStopStep);
      }
      // Also after a clean exit: helpers the app-server left in its group must not outlive it.
      (void)child.kill_group(SIGKILL);
      (void)child.wait();
    }
    stop_write.reset();
    if (stdout_thread.joinable()) stdout_thread.join();
    if (stderr_thread.joinable()) stderr_thread.join();
  }
};

CodexAppServerClient::CodexAppServerClient(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
CodexAppServerClient::CodexAppServerClient(CodexAppServerClient&&) noexcept = default;
CodexAppServerClient& CodexAppServerClient::operator=(CodexAppServerClient&&) noexcept = default;
CodexAppServerClient::~CodexAppServerClient() = default;

Result<CodexAppServerClient, CodexAppServerError> CodexAppServerClient::spawn(
    const AppServerCommand& command) {
  platform::SpawnOptions options;
  options.argv = {command.program ? *command.program : platform::resolve_codex_program(),
                  "app-server", "--stdio"};
  options.env = command.env;
  options.stdin_mode = platform::Stdio::Pipe;
  options.stdout_mode = platform::Stdio::Pipe;
  options.stderr_mode = platform::Stdio::Pipe;
  options.new_process_group = true;

  auto state = std::make_unique<State>();
  auto child = platform::spawn(options);
  if (!child) return CodexAppServerError{Kind::Spawn, child.error().message(), {}};
  state->child = std::move(*child);
  if (!state->child.stdin_fd()) return CodexAppServerError{Kind::MissingPipe, "stdin", {}};
  if (!state->child.stdout_fd()) return CodexAppServerError{Kind::MissingPipe, "stdout", {}};
  if (!state->child.stderr_fd()) return CodexAppServerError{Kind::MissingPipe, "stderr", {}};
  state->stdin_fd = std::move(state->child.stdin_fd());

  auto stop = platform::open_pipe();
  if (!stop) return io_error(stop.error().value());
  state->stop_read = std::move(stop->read);
  state->stop_write = std::move(stop->write);

  auto [sender, receiver] = platform::Channel<ReaderItem>::make();
  state->messages = std::move(receiver);
  try {
    state->stderr_thread =
        platform::start_thread(stderr_reader, std::move(state->child.stderr_fd()),
                               state->stop_read.get(), command.log_fd);
    state->stdout_thread =
        platform::start_thread(stdout_reader, std::move(state->child.stdout_fd()),
                               state->stop_read.get(), std::move(sender));
  } catch (const std::system_error&) {
    // The state's destructor stops the child and joins the reader that did start.
    platform::write_all_ignoring_errors(2, "failed to spawn thread\n");
    return CodexAppServerError{Kind::Io, "failed to spawn thread", {}};
  }
  return CodexAppServerClient(std::move(state));
}

std::string CodexAppServerClient::next_request_id(std::string_view label) {
  ++state_->next_request_number;
  std::string id = "nolva_";
  id += label;
  id += '_';
  id += std::to_string(state_->next_request_number);
  return id;
}

Result<void, CodexAppServerError> CodexAppServerClient::initialize() {
  std::string id = next_request_id("initialize");
  auto result = request(
      id, "initialize",
      {{"clientInfo", {{"name", "nolva"}, {"title", "Nolva"}, {"version", NOLVA_VERSION}}},
       {"capabilities", {{"experimentalApi", true}, {"requestAttestation", false}}}});
  if (!result) return result.error();
  return {};
}

Result<void, CodexAppServerError> CodexAppServerClient::write_json(const json::value& message) {
  std::string text;
  std::string error;
  if (!detail::append_sorted_json(text, message, error))
    return CodexAppServerError{Kind::InvalidJson, error, {}};
  if (!state_->stdin_fd) return CodexAppServerError{Kind::MissingPipe, "stdin", {}};
  if (auto r = write_all(state_->stdin_fd.get(), text); !r) return r.error();
  return write_all(state_->stdin_fd.get(), "\n");
}

Result<json::value, CodexAppServerError> CodexAppServerClient::request(std::string_view id,
                                                                       const json::value& message) {
  if (auto written = write_json(message); !written) return written.error();
  for (;;) {
    auto taken = state_->messages.recv();
    if (taken.status == platform::Channel<ReaderItem>::Status::Disconnected)
      return CodexAppServerError::missing_result(std::string(id));
    if (!taken) continue;
    ReaderItem& item = *taken;
    if (!item.value) return CodexAppServerError::request(std::string(id), std::move(item.error));
    json::value& value = *item.value;
    const json::object* object = value.if_object();
    const json::value* item_id = object ? object->if_contains("id") : nullptr;
    if (!item_id || !item_id->is_string() || item_id->get_string() != id) {
      state_->queued_messages.push_back(std::move(value));
      continue;
    }
    if (const json::value* error = object->if_contains("error")) {
      const json::value* text =
          error->is_object() ? error->get_object().if_contains("message") : nullptr;
      std::string message_text =
          text && text->is_string() ? std::string(text->get_string()) : "unknown app-server error";
      return CodexAppServerError::request(std::string(id), std::move(message_text));
    }
    if (const json::value* result = object->if_contains("result")) return *result;
    return CodexAppServerError::missing_result(std::string(id));
  }
}

Result<json::value, CodexAppServerError> CodexAppServerClient::request(std::string_view id,
                                                                       std::string_view method,
                                                                       json::value params) {
  return request(id, json::value{{"id", id}, {"method", method}, {"params", std::move(params)}});
}

Result<json::value, CodexAppServerError> CodexAppServerClient::read_thread(
    std::string_view thread_id) {
  std::string id = next_request_id("thread_read");
  auto result = request(id, "thread/read", {{"threadId", thread_id}, {"includeTurns", true}});
  if (!result) return result.error();
  const json::object* object = result->if_object();
  const json::value* thread = object ? object->if_contains("thread") : nullptr;
  if (!thread) return CodexAppServerError::missing_result(id);
  return *thread;
}

Result<void, CodexAppServerError> CodexAppServerClient::interrupt_turn(std::string_view thread_id,
                                                                       std::string_view turn_id) {
  std::string id = next_request_id("turn_interrupt");
  auto result = request(id, "turn/interrupt", {{"threadId", thread_id}, {"turnId", turn_id}});
  if (!result) return result.error();
  return {};
}

Result<void, CodexAppServerError> CodexAppServerClient::respond_result(const json::value& id,
                                                                       json::value result) {
  json::object message;
  message["id"] = id;
  message["result"] = std::move(result);
  return write_json(message);
}

Result<void, CodexAppServerError> CodexAppServerClient::respond_error(const json::value& id) {
  json::object message;
  message["id"] = id;
  message["error"] = {{"code", -32603}, {"message", kUnsupportedCallback}};
  return write_json(message);
}

std::deque<json::value>& CodexAppServerClient::queued_messages() { return state_->queued_messages; }

platform::Channel<ReaderItem>::Receiver& CodexAppServerClient::messages() {
  return state_->messages;
}

std::optional<json::value> json_rpc_id(const json::value& message) {
  const json::object* object = message.if_object();
  const json::value* id = object ? object->if_contains("id") : nullptr;
  if (!id || !(id->is_number() || id->is_string())) return std::nullopt;
  return *id;
}

std::string json_rpc_id_label(const json::value& id) {
  if (id.is_string()) return std::string(id.get_string());
  std::string text;
  std::string error;
  detail::append_sorted_json(text, id, error);
  return text;
}

}  // namespace nolva::codex_app_server
