// nolva-local-broker: a broker on 127.0.0.1 for trying the daemon by hand, and a user
// interface that sends it one request. Built on the tests' in-process broker.
//
//   nolva-local-broker serve --user-id U --machine-id M --credential C [--ui-token T] [--port N]
//   nolva-local-broker snapshot --port N --user-id U --machine-id M [--ui-token T] [--timeout-ms MS]
//   nolva-local-broker read     --port N ... <workspace> <path>
//   nolva-local-broker terminal --port N ... <workspace> <command line...>
//
// serve prints one line per connection and message and reads commands on standard input:
// `close` (a close frame to the daemon), `drop` (its TCP connection cut), `ping`, `quit`.
// SIGUSR1 closes and SIGUSR2 drops as well; SIGINT or SIGTERM stops the broker (status 0).
// The client commands print every envelope they receive, one JSON text per line, until the
// request's answer (for a terminal: its exit) or the timeout; status 0 when answered, 1 when
// refused, failed or timed out, 2 for a usage error. <workspace> is a workspace id or the
// root directory as registered in the daemon's settings.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "broker/broker.hpp"
#include "broker/detail/connection.hpp"
#include "platform/log_line.hpp"
#include "protocol/protocol.hpp"
#include "support/broker/test_broker.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace protocol = nolva::protocol;
using nolva::platform::LogLine;
using nolva::broker::detail::Connection;
using nolva::broker::detail::ReadResult;
using nolva::test::BrokerEvent;
using nolva::test::TestBroker;

constexpr std::string_view kUsage =
    "usage: nolva-local-broker serve --user-id U --machine-id M --credential C [--ui-token T] [--port N]\n"
    "       nolva-local-broker snapshot --port N --user-id U --machine-id M [--ui-token T] [--timeout-ms MS]\n"
    "       nolva-local-broker read --port N --user-id U --machine-id M [...] <workspace> <path>\n"
    "       nolva-local-broker terminal --port N --user-id U --machine-id M [...] <workspace> <command line...>\n";

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int usage(std::string_view why) {
  std::string text = "nolva-local-broker: ";
  text += why;
  text += "\n";
  text += kUsage;
  write_all(2, text);
  return 2;
}

struct Arguments {
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> positional;
  std::string error;

  std::optional<std::string> get(std::string_view name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

// "--name value" pairs and positional words; "--" ends the options.
Arguments parse(int argc, char** argv, std::initializer_list<std::string_view> known) {
  Arguments a;
  bool options_done = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view word = argv[i];
    if (options_done || !word.starts_with("--")) {
      a.positional.emplace_back(word);
      // A terminal's command line may hold words that look like options.
      if (a.positional.size() >= 2) options_done = true;
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }
    std::string name(word.substr(2));
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      a.error = "unknown option " + std::string(word);
      return a;
    }
    if (i + 1 >= argc) {
      a.error = "option " + std::string(word) + " needs a value";
      return a;
    }
    a.options[name] = argv[++i];
  }
  return a;
}

std::optional<std::uint64_t> number(const std::optional<std::string>& text, std::uint64_t max) {
  if (!text || text->empty() || text->size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// ---- serve ----

int g_signal_pipe = -1;

void on_signal(int signal) {
  char byte = signal == SIGUSR1 ? 'c' : signal == SIGUSR2 ? 'd' : 'q';
  int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

std::string random_token() {
  std::random_device device;
  std::string token;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += hex[device() % 16];
  return token;
}

// One line per thing the broker saw. Never the daemon's query: it holds the credential.
void print_event(const BrokerEvent& e, std::atomic<bool>& daemon_up) {
  using Kind = BrokerEvent::Kind;
  switch (e.kind) {
    case Kind::DaemonConnected:
      daemon_up = true;
      LogLine("[local-broker] daemon connected").kv("path", path_of(e.text)).emit();
      return;
    case Kind::UiConnected:
      LogLine("[local-broker] ui connected").kv("path", path_of(e.text)).emit();
      return;
    case Kind::Refused:
      LogLine("[local-broker] refused").kv("why", e.text).emit();
      return;
    case Kind::Redirected:
    case Kind::DaemonPong:
      return;
    case Kind::TlsFailed:
      LogLine("[local-broker] tls failed").kv("error", e.text).emit();
      return;
    case Kind::DaemonText:
    case Kind::UiText:
      LogLine(e.kind == Kind::DaemonText ? "[local-broker] daemon message" : "[local-broker] ui message")
          .kv("type", protocol::content_type_from_json(e.text))
          .kv("bytes", e.text.size())
          .emit();
      return;
    case Kind::DaemonBinary:
      LogLine("[local-broker] daemon binary").kv("bytes", e.text.size()).emit();
      return;
    case Kind::DaemonClosed:
      daemon_up = false;
      LogLine("[local-broker] daemon closed")
          .kv("code", e.code ? std::to_string(*e.code) : std::string("none"))
          .emit();
      return;
    case Kind::DaemonGone:
      daemon_up = false;
      LogLine("[local-broker] daemon gone").kv("error", e.text).emit();
      return;
    case Kind::UiGone:
      LogLine("[local-broker] ui gone").emit();
      return;
    case Kind::Done:
      // Relayed messages report here too; only the operator's commands are worth a line.
      if (e.text == "drop") {
        daemon_up = false;  // our own cut: the broker reports no error for it
        LogLine("[local-broker] daemon dropped").emit();
      } else if (e.text.starts_with("close") || e.text.starts_with("drop") || e.text.starts_with("ping")) {
        LogLine("[local-broker] done").kv("command", e.text).emit();
      }
      return;
  }
}

int serve(int argc, char** argv) {
  Arguments args = parse(argc, argv, {"user-id", "machine-id", "credential", "ui-token", "port"});
  if (!args.error.empty()) return usage(args.error);
  if (!args.positional.empty()) return usage("unexpected argument " + args.positional.front());
  auto user = args.get("user-id");
  auto machine = args.get("machine-id");
  auto credential = args.get("credential");
  if (!user || !machine || !credential || user->empty() || machine->empty() || credential->empty())
    return usage("serve needs --user-id, --machine-id and --credential");
  auto port = number(args.get("port").value_or("0"), 65535);
  if (!port) return usage("--port needs a number from 0 to 65535");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    write_all(2, "nolva-local-broker: pipe: " + std::string(std::strerror(errno)) + "\n");
    return 1;
  }
  g_signal_pipe = fds[1];
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) ::sigaction(s, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::atomic<bool> daemon_up{false};
  TestBroker::Options options;
  options.user_id = *user;
  options.machine_id = *machine;
  options.credential = *credential;
  options.ui_token = args.get("ui-token").value_or(random_token());
  options.port = static_cast<std::uint16_t>(*port);
  options.keep_events = false;
  options.on_event = [&daemon_up](const BrokerEvent& e) { print_event(e, daemon_up); };

  std::optional<TestBroker> broker;
  try {
    broker.emplace(options);
  } catch (const std::exception& e) {
    write_all(2, "nolva-local-broker: cannot listen on 127.0.0.1:" + std::to_string(*port) + ": " +
                     e.what() + "\n");
    return 1;
  }
  // The UI token is printed only when we made it up: whoever started us knows their own.
  LogLine line("[local-broker] listening");
  line.kv("port", broker->port()).kv("daemon", broker->url()).kv("user", *user).kv("machine", *machine);
  if (!args.get("ui-token")) line.kv("uiToken", *options.ui_token);
  line.emit();

  bool stdin_open = true;
  std::string pending;
  auto command = [&](std::string_view word) {
    if (word == "close" || word == "drop" || word == "ping") {
      if (!daemon_up) {
        LogLine("[local-broker] no daemon connection").kv("command", word).emit();
        return;
      }
      if (word == "close") broker->send_close();
      if (word == "drop") broker->drop();
      if (word == "ping") broker->send_ping();
    } else if (!word.empty()) {
      LogLine("[local-broker] unknown command").kv("command", word).raw("expected=close|drop|ping|quit").emit();
    }
  };
  for (;;) {
    pollfd polled[2] = {{fds[0], POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool quit = false;
    if (polled[0].revents & POLLIN) {
      char bytes[16];
      ssize_t n = ::read(fds[0], bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == 'q') quit = true;
        if (bytes[i] == 'c') command("close");
        if (bytes[i] == 'd') command("drop");
      }
    }
    if (polled[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char bytes[512];
      ssize_t n = ::read(0, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stdin_open = false;  // keep serving: stdin is only for commands
      } else {
        pending.append(bytes, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::string word = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          while (!word.empty() && (word.back() == '\r' || word.back() == ' ')) word.pop_back();
          while (!word.empty() && word.front() == ' ') word.erase(0, 1);
          if (word == "quit") quit = true;
          else command(word);
        }
      }
    }
    if (quit) break;
  }
  broker.reset();  // closes every socket and joins the broker's thread
  LogLine("[local-broker] stopped").emit();
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}

// ---- client ----

struct Request {
  std::string request_id;
  protocol::MessageContent content;
  std::string command_line;  // terminal: typed into the shell, followed by `exit`
};

std::string workspace_arg(const std::string& machine_id, const std::string& text) {
  if (text.starts_with("workspace_")) return text;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(text), ec);
  return nolva::workspace::workspace_id(machine_id, ec ? fs::path(text) : root);
}

int client(std::string_view what, int argc, char** argv) {
  Arguments args = parse(argc, argv, {"port", "user-id", "machine-id", "ui-token", "timeout-ms"});
  if (!args.error.empty()) return usage(args.error);
  auto port = number(args.get("port"), 65535);
  auto user = args.get("user-id");
  auto machine = args.get("machine-id");
  auto timeout = number(args.get("timeout-ms").value_or("10000"), 3'600'000);
  if (!port || *port == 0) return usage("--port needs the broker's port");
  if (!user || !machine) return usage(std::string(what) + " needs --user-id and --machine-id");
  if (!timeout) return usage("--timeout-ms needs a number of milliseconds (at most an hour)");

  Request request;
  request.request_id = "req_local_" + std::to_string(::getpid()) + "_" +
                       std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  const auto& p = args.positional;
  if (what == "snapshot") {
    if (!p.empty()) return usage("snapshot takes no argument");
    request.content = protocol::MachineSnapshotRequested{request.request_id};
  } else if (what == "read") {
    if (p.size() != 2) return usage("read needs <workspace> <path>");
    request.content = protocol::FileReadRequested{request.request_id, workspace_arg(*machine, p[0]), p[1]};
  } else {
    if (p.size() < 2) return usage("terminal needs <workspace> <command line...>");
    for (std::size_t i = 1; i < p.size(); ++i) request.command_line += (i > 1 ? " " : "") + p[i];
    request.content = protocol::TerminalCreateRequested{request.request_id, workspace_arg(*machine, p[0]), 120, 30};
  }

  std::signal(SIGPIPE, SIG_IGN);
  std::string url = "ws://127.0.0.1:" + std::to_string(*port) + "/ui?kind=ui&userId=" + *user;
  if (auto token = args.get("ui-token")) url += "&token=" + *token;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout);
  nolva::broker::detail::ConnectOptions connect;
  connect.connect_timeout = std::chrono::milliseconds(std::max<std::uint64_t>(*timeout, 1));
  auto connection = Connection::open(url, connect);
  if (!connection) {
    write_all(2, "nolva-local-broker: " + connection.error().message() + "\n");
    return 1;
  }
  auto send = [&](protocol::MessageContent content, const std::string& id) {
    protocol::Envelope envelope{protocol::PROTOCOL_VERSION, id, protocol::route::Daemon{*machine},
                                std::move(content)};
    auto sent = connection->send_text(protocol::encode_envelope(envelope));
    if (!sent) write_all(2, "nolva-local-broker: " + sent.error().message() + "\n");
    return static_cast<bool>(sent);
  };
  if (!send(request.content, "msg_" + request.request_id)) return 1;

  std::optional<std::string> terminal_id;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      write_all(2, "nolva-local-broker: no answer within " + std::to_string(*timeout) + " ms\n");
      return 1;
    }
    ReadResult read = connection->read(left);
    if (read.kind == ReadResult::Kind::Timeout) continue;
    if (read.kind == ReadResult::Kind::Binary) continue;
    if (read.kind != ReadResult::Kind::Text) {
      write_all(2, "nolva-local-broker: the broker ended the connection" +
                       (read.error.empty() ? std::string() : ": " + read.error) + "\n");
      return 1;
    }
    write_all(1, read.payload + "\n");
    auto envelope = protocol::decode_envelope(read.payload);
    if (!envelope) continue;
    const auto& content = envelope->content;
    if (auto* failed = std::get_if<protocol::RequestFailed>(&content);
        failed && failed->request_id == request.request_id)
      return 1;
    if (what == "snapshot") {
      if (auto* done = std::get_if<protocol::MachineSnapshotFinished>(&content);
          done && done->request_id == request.request_id)
        return 0;
    } else if (what == "read") {
      if (auto* result = std::get_if<protocol::FileReadResult>(&content);
          result && result->request_id == request.request_id)
        return 0;
    } else if (auto* created = std::get_if<protocol::TerminalCreated>(&content);
               created && created->request_id == request.request_id) {
      terminal_id = created->terminal_id;
      protocol::TerminalInput input{created->terminal_id, created->next_input_seq,
                                    request.command_line + "\nexit\n"};
      if (!send(std::move(input), "msg_" + request.request_id + "_input")) return 1;
    } else if (auto* exited = std::get_if<protocol::TerminalExited>(&content);
               exited && terminal_id && exited->terminal_id == *terminal_id) {
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing command");
  std::string_view what = argv[1];
  if (what == "--help" || what == "help") {
    write_all(1, kUsage);
    return 0;
  }
  if (what == "serve") return serve(argc, argv);
  if (what == "snapshot" || what == "read" || what == "terminal") return client(what, argc, argv);
  return usage("unknown command " + std::string(what));
}
