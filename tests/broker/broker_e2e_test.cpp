// The real nolva-broker with the real nolvad: onboarding, routing, refusals, revocation,
// back-pressure, TLS and its reload, and that no secret ever reaches a log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/ws_client.hpp"
#include "platform/base64.hpp"
#include "platform/unique_fd.hpp"
#include "support/fake_broker/test_pki.hpp"
#include "support/broker_process.hpp"
#include "support/processes.hpp"
#include "support/running_daemon.hpp"

namespace nolva::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using test::UiClient;
using test::UiRequest;

using ToolRun = BrokerProcess::ToolRun;

std::string type_of(const json::value& envelope) {
  return std::string(envelope.at("content").at("type").as_string());
}

std::string request(std::string_view machine_id, std::string_view id, std::string content) {
  std::string to = machine_id.empty() ? R"({"kind":"allUserDaemons"})"
                                      : R"({"kind":"daemon","machineId":")" + std::string(machine_id) + "\"}";
  return R"({"v":1,"id":")" + std::string(id) + R"(","to":)" + to + R"(,"content":)" + content + "}";
}

std::string snapshot_request(std::string_view machine_id, std::string_view request_id) {
  return request(machine_id, "ui-" + std::string(request_id),
                 R"({"type":"machine.snapshot.requested","requestId":")" + std::string(request_id) + "\"}");
}

// A TCP connection to the broker on loopback; it holds one of the broker's descriptors for as
// long as it stays open, whether it sends anything or not.
platform::UniqueFd connect_raw(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// One GET on a connection of its own, read until the broker closes it or `timeout` passes:
// the answer as it came, empty when none came (a broker that leaves the client hanging).
std::string raw_get(std::uint16_t port, std::string_view target, std::chrono::milliseconds timeout = 5s) {
  auto fd = connect_raw(port);
  if (!fd) return {};
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buffer[4096];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
}

// What the broker sends back to `bytes` sent on a connection of its own (the write side then
// shut when `half_close`), read until it closes; nothing when it did not close in `timeout`.
std::optional<std::string> raw_exchange(std::uint16_t port, const std::string& bytes, bool half_close = false,
                                        std::chrono::milliseconds timeout = 5s) {
  auto fd = connect_raw(port);
  if (!fd) return std::nullopt;
  if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    return std::nullopt;
  if (half_close) ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return answer;  // closed, or reset
    answer.append(buffer, static_cast<std::size_t>(n));
  }
}

// The PROXY protocol header a load balancer writes first, naming `client` port `port`: text
// (version 1), or binary (version 2, IPv4 only here).
std::string proxy_v1(std::string_view client, std::uint16_t port) {
  bool v6 = client.find(':') != std::string_view::npos;
  return std::string(v6 ? "PROXY TCP6 " : "PROXY TCP4 ") + std::string(client) + (v6 ? " ::1 " : " 127.0.0.1 ") +
         std::to_string(port) + " 443\r\n";
}
std::string proxy_v2(std::string_view client, std::uint16_t port) {
  std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, std::string(client).c_str(), &address), 1) << client;
  header.append(reinterpret_cast<const char*>(&address), 4);
  header += std::string("\x7f\x00\x00\x01", 4);
  header += static_cast<char>(port >> 8);
  header += static_cast<char>(port & 0xff);
  header += std::string("\x01\xbb", 2);
  return header;
}
// The balancer's own health check: version 2 LOCAL, no address.
const std::string kProxyLocal("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);

std::string healthz_request(std::uint16_t port) {
  return "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// The value of one line of /metrics ("name{labels} value"), or -1 when it is not there.
long long metric(const std::string& metrics, const std::string& series) {
  auto at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(metrics.substr(at + series.size() + 2));
}

// A broker serving a temporary state folder, with helpers to onboard machines and consoles.
class BrokerService : public ::testing::Test {
 protected:
  void TearDown() override {
    daemons_.clear();
    broker_.stop();
  }

  ToolRun tool(std::vector<std::string> arguments, const fs::path& home, bool record = true) {
    auto result = broker_.tool(std::move(arguments), home);
    // add-ui's standard output is the login URL: the one place a token is shown, on purpose.
    outputs_ += (record ? result.out : std::string()) + result.err;
    return result;
  }

  // `files`: the broker's descriptor limit, soft and hard.
  void serve(std::vector<std::string> extra = {}, std::optional<int> files = std::nullopt) {
    ASSERT_TRUE(broker_.serve(std::move(extra), files));
    origin_ = broker_.origin();
    port_ = broker_.port();
  }
  RunningDaemon& broker() { return broker_.process(); }

  static std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // A machine of `user` with its own HOME, whose settings already list `roots`.
  struct Machine {
    std::string id;
    fs::path home;
  };
  Machine add_machine(const std::string& user, const std::vector<fs::path>& roots = {}) {
    Machine machine;
    machine.home = work_.path() / ("home-" + std::to_string(homes_++));
    if (!roots.empty()) write_daemon_config(machine.home, {}, roots);
    fs::remove(machine.home / ".config/nolva/credentials.json");
    auto added = broker_.add_machine(user, machine.home, "box-" + user);
    outputs_ += added.run.out + added.run.err;
    machine.id = added.id;
    secrets_.push_back(added.credential);
    return machine;
  }
  static std::string credential_of(const Machine& machine) {
    auto text = read_file(machine.home / ".config/nolva/credentials.json");
    return std::string(json::parse(text).at("credential").as_string());
  }

  using Token = BrokerProcess::Token;
  Token add_ui(const std::string& user) {
    auto token = broker_.add_ui(user, origin_);
    outputs_ += token.run.err;  // standard output holds the secret, shown there on purpose
    secrets_.push_back(token.secret);
    return token;
  }

  RunningDaemon& start_daemon(const Machine& machine) {
    RunningDaemon::Options options;
    options.home = machine.home;
    daemons_.push_back(std::make_unique<RunningDaemon>(std::move(options)));
    return *daemons_.back();
  }

  UiRequest at(std::string target) const {
    UiRequest r;
    r.port = port_;
    r.target = std::move(target);
    return r;
  }

  // A daemon played by the test: a WebSocket on /daemon with the machine's own credential,
  // sending whatever the test makes it send.
  std::unique_ptr<UiClient> connect_daemon(const Machine& machine, const std::string& user) {
    auto client = std::make_unique<UiClient>(at("/daemon?kind=daemon&userId=" + user + "&machineId=" + machine.id +
                                                "&credential=" + credential_of(machine)));
    EXPECT_TRUE(client->connected()) << client->refused_status();
    return client;
  }
  // The connection id the broker logged for the daemon of `machine`.
  std::string daemon_connection(const std::string& machine) {
    std::smatch match;
    std::string out = broker().stdout_text();
    std::regex line("daemon connected connection=(conn_[0-9a-f]+) user=[^ ]+ machine=" + machine + " ");
    return std::regex_search(out, match, line) ? match[1].str() : std::string();
  }

  UiRequest ui(const Token& token) {
    UiRequest r;
    r.port = port_;
    r.headers["Authorization"] = "Bearer " + token.secret;
    return r;
  }

  // Connects and reads hello, then machines until `machine` shows `online`.
  std::unique_ptr<UiClient> connect_ui(const Token& token, const std::string& machine = {}, bool online = true) {
    auto client = std::make_unique<UiClient>(ui(token));
    EXPECT_TRUE(client->connected()) << client->refused_status();
    auto hello = client->wait_for("broker.hello");
    EXPECT_TRUE(hello);
    if (!machine.empty()) {
      EXPECT_TRUE(wait_machine(*client, machine, online));
    }
    return client;
  }
  // A served broker, alice's machine online and a console of hers that saw it come online;
  // `ui` is null when it did not.
  struct Online {
    Machine machine;
    std::unique_ptr<UiClient> ui;
    RunningDaemon* daemon = nullptr;
  };
  Online serve_with_alice_online() {
    serve();
    Online online;
    online.machine = add_machine("alice");
    online.ui = connect_ui(add_ui("alice"));
    online.daemon = &start_daemon(online.machine);
    if (!wait_machine(*online.ui, online.machine.id, true)) online.ui.reset();
    return online;
  }

  static bool wait_machine(UiClient& client, const std::string& machine, bool online) {
    for (;;) {
      auto list = client.wait_for("broker.machines");
      if (!list) return false;
      for (const auto& m : list->at("content").at("machines").as_array())
        if (m.at("machineId").as_string() == machine && m.at("online").as_bool() == online) return true;
    }
  }

  // Every secret handed out so far appears in no output of any program.
  void expect_no_secret_in_output() {
    std::string all = outputs_ + broker().stdout_text() + broker().stderr_text();
    for (const auto& d : daemons_) all += d->stdout_text() + d->stderr_text();
    for (const auto& secret : secrets_) {
      EXPECT_THAT(all, Not(HasSubstr(secret)));
      if (auto at = all.find(secret); at != std::string::npos)
        ADD_FAILURE() << "around: " << all.substr(at > 200 ? at - 200 : 0, 400);
    }
  }

  test::TempDir work_;
  fs::path state_ = work_.path() / "state";
  BrokerProcess broker_{{NOLVA_BROKER_BINARY, state_, work_.path() / "broker-home"}};
  std::vector<std::unique_ptr<RunningDaemon>> daemons_;
  std::string origin_ = "http://127.0.0.1:8787";
  std::uint16_t port_ = 0;
  int homes_ = 0;
  std::string outputs_;
  std::vector<std::string> secrets_;
};

fs::path make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  std::string git = "git -C '" + dir.string() + "' -c user.name=T -c user.email=t@example.invalid ";
  write_file(dir / "hello.txt", "hello\n");
  EXPECT_EQ(std::system((git + "init -q -b main && " + git + "add hello.txt && " + git + "commit -q -m first").c_str()), 0);
  return fs::canonical(dir);
}

TEST_F(BrokerService, OnboardedMachineServesItsUserThroughTheBroker) {
  serve();
  fs::path repo = make_repo(work_.path() / "repo");
  Machine machine = add_machine("alice", {repo});
  // add-machine kept the registered workspace and pointed the daemon at this broker.
  auto settings = json::parse(read_file(machine.home / ".config/nolva/settings.json"));
  EXPECT_EQ(settings.at("registeredWorkspaceRoots").at(0).as_string(), repo.string());
  EXPECT_EQ(fs::status(machine.home / ".config/nolva/credentials.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Token token = add_ui("alice");

  auto early = connect_ui(token, machine.id, false);
  start_daemon(machine);
  ASSERT_TRUE(wait_machine(*early, machine.id, true));

  UiClient ui(this->ui(token));
  auto hello = ui.wait_for("broker.hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->at("content").at("userId").as_string(), "alice");
  std::string connection = std::string(hello->at("content").at("connectionId").as_string());
  EXPECT_EQ(hello->at("to").at("connectionId").as_string(), connection);
  auto machines = ui.wait_for("broker.machines");
  ASSERT_TRUE(machines);
  auto& entry = machines->at("content").at("machines").at(0);
  EXPECT_EQ(entry.at("machineId").as_string(), machine.id);
  EXPECT_EQ(entry.at("name").as_string(), "box-alice");
  EXPECT_TRUE(entry.at("online").as_bool());
  EXPECT_FALSE(entry.at("since").as_string().empty());

  ui.send(snapshot_request(machine.id, "snap-1"));
  auto state = ui.wait_for("workspace.state.updated");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("content").at("rootPath").as_string(), repo.string());
  auto finished = ui.wait_for("machine.snapshot.finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->at("content").at("requestId").as_string(), "snap-1");

  // Presence reaches `list` through the serving broker's presence file, written a moment later.
  ToolRun list;
  EXPECT_TRUE(test::wait_until([&] {
    list = tool({"list"}, work_.path());
    return list.out.find("machine " + machine.id + " user=alice name=box-alice online") != std::string::npos;
  })) << list.out;
  EXPECT_THAT(list.out, HasSubstr("user alice\n"));
  EXPECT_THAT(list.out, HasSubstr("ui " + token.id + " user=alice"));
  expect_no_secret_in_output();
}

TEST_F(BrokerService, BrowserLogsInWithTheTokenAndKeepsACookie) {
  serve();
  Token token = add_ui("alice");
  UiRequest login;
  login.port = port_;
  login.target = "/login?token=" + token.secret;
  auto reply = test::http_get(login);
  EXPECT_EQ(reply.status, 303u);
  EXPECT_EQ(reply.headers["location"], "/");
  std::string cookie = reply.headers["set-cookie"];
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(cookie, Not(HasSubstr(token.secret)));
  std::string session = cookie.substr(0, cookie.find(';'));
  secrets_.push_back(session.substr(session.find('=') + 1));

  UiRequest browser;
  browser.port = port_;
  browser.headers["Cookie"] = "other=1; " + session;
  browser.headers["Origin"] = "http://127.0.0.1:" + std::to_string(port_);
  UiClient ui(browser);
  ASSERT_TRUE(ui.connected());
  EXPECT_TRUE(ui.wait_for("broker.hello"));

  login.target = "/login?token=0123";
  EXPECT_EQ(test::http_get(login).status, 401u);

  // Revoking the token ends the sessions made from it, and the connections.
  auto revoked = tool({"revoke", "--ui", token.id}, work_.path());
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_TRUE(ui.wait_closed(std::chrono::seconds(5)));
  EXPECT_EQ(ui.close_code(), 1008u);
  UiClient again(browser);
  EXPECT_EQ(again.refused_status(), 401u);
  expect_no_secret_in_output();
}

// The session cookie from a login with `token`, as a Cookie header value; the secret is
// checked against every output later.
std::string log_in(std::uint16_t port, const std::string& secret, std::vector<std::string>& secrets) {
  UiRequest login;
  login.port = port;
  login.target = "/login?token=" + secret;
  auto reply = test::http_get(login);
  EXPECT_EQ(reply.status, 303u);
  std::string cookie = reply.headers["set-cookie"];
  std::string pair = cookie.substr(0, cookie.find(';'));
  secrets.push_back(pair.substr(pair.find('=') + 1));
  return pair;
}

TEST_F(BrokerService, ACookieOpensUiOnlyFromTheBrokersOwnPages) {
  serve();
  Token token = add_ui("alice");
  std::string cookie = log_in(port_, token.secret, secrets_);
  std::string own = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    unsigned want;
  };
  std::vector<Case> cases = {
      // Any server on this host receives the cookie; replayed by a script it opens nothing.
      {"cookie without Origin", {{"Cookie", cookie}}, 403},
      {"cookie from another port", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"cookie from the console", {{"Cookie", cookie}, {"Origin", own}}, 0},
      {"script with its token", {{"Authorization", "Bearer " + token.secret}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiRequest r = at("/ui");
    r.headers = c.headers;
    UiClient client(r);
    EXPECT_EQ(client.refused_status(), c.want);
  }
  EXPECT_TRUE(broker().wait_for_stdout("reason=cookie_without_origin"));
  expect_no_secret_in_output();
}

TEST_F(BrokerService, LoginFromAnotherSiteAsksFirstAndLogoutEndsTheSession) {
  serve();
  Token token = add_ui("alice");
  Token mallory = add_ui("mallory");
  std::string own = "http://127.0.0.1:" + std::to_string(port_);
  // Another page sends the browser to mallory's login URL: no cookie, a question instead.
  UiRequest swap = at("/login?token=" + mallory.secret);
  swap.headers["Sec-Fetch-Site"] = "same-site";
  auto asked = test::http_get(swap);
  EXPECT_EQ(asked.status, 200u);
  EXPECT_EQ(asked.headers.count("set-cookie"), 0u);
  EXPECT_THAT(asked.body, HasSubstr("Log in as mallory?"));
  EXPECT_THAT(asked.body, Not(HasSubstr(mallory.secret)));

  std::string cookie = log_in(port_, token.secret, secrets_);
  UiRequest logout = at("/logout");
  logout.headers = {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}};
  EXPECT_EQ(test::http_get(logout, "POST").status, 403u);
  EXPECT_EQ(test::http_get(at("/logout")).status, 405u);
  UiRequest console = at("/ui");
  console.headers = {{"Cookie", cookie}, {"Origin", own}};
  UiClient other_tab(console);
  ASSERT_TRUE(other_tab.connected());
  EXPECT_TRUE(other_tab.wait_for("broker.hello"));
  logout.headers["Origin"] = own;
  auto out = test::http_get(logout, "POST");
  EXPECT_EQ(out.status, 303u);
  EXPECT_EQ(out.headers["set-cookie"], "nolva_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The session's other connections end with it; the cookie opens nothing more.
  EXPECT_TRUE(other_tab.wait_closed(std::chrono::seconds(5)));
  EXPECT_EQ(other_tab.close_code(), 1008u);
  EXPECT_EQ(UiClient(console).refused_status(), 401u);
  expect_no_secret_in_output();
}

TEST_F(BrokerService, LoginsAreLimitedAndTheirLinesThrottled) {
  serve();
  Token token = add_ui("alice");
  // Sixteen sessions per token: the seventeenth login evicts the first.
  std::string first = log_in(port_, token.secret, secrets_);
  for (int i = 0; i < 16; ++i) log_in(port_, token.secret, secrets_);
  UiRequest console = at("/ui");
  console.headers = {{"Cookie", first}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
  EXPECT_EQ(UiClient(console).refused_status(), 401u);
  // Thirty attempts a client address, then one every two seconds.
  test::HttpReply reply;
  int attempts = 17;
  while (attempts < 100) {
    ++attempts;
    reply = test::http_get(at("/login?token=0123"));
    if (reply.status == 429u) break;
  }
  EXPECT_EQ(reply.status, 429u);
  EXPECT_GE(attempts, 31);
  EXPECT_EQ(reply.headers["retry-after"], "2");
  std::string log = broker().stdout_text();
  EXPECT_LT(count(log, "[broker] login "), 17u);
  EXPECT_LT(count(log, "reason=bad_token"), 13u);
  expect_no_secret_in_output();
}

TEST_F(BrokerService, MetricsAndFilesAnswerOnlyTheBrokersHostNames) {
  serve();
  for (std::string target : {"/metrics", "/", "/js/main.js", "/nothing"}) {
    SCOPED_TRACE(target);
    UiRequest rebound = at(target);
    rebound.host = "attacker.example:" + std::to_string(port_);
    EXPECT_EQ(test::http_get(rebound).status, 403u);
    UiRequest named = at(target);
    named.host = "localhost:" + std::to_string(port_);
    EXPECT_NE(test::http_get(named).status, 403u);
  }
  UiRequest health = at("/healthz");
  health.host = "attacker.example";
  EXPECT_EQ(test::http_get(health).status, 200u);
}

TEST_F(BrokerService, BehindAnHttpsProxyTheCookieIsSecureAndHostPrefixed) {
  serve({"--public-url", "https://nolva.example.org"});
  Token token = add_ui("alice");
  auto reply = test::http_get(at("/login?token=" + token.secret));
  std::string cookie = reply.headers["set-cookie"];
  secrets_.push_back(cookie.substr(cookie.find('=') + 1, 64));
  EXPECT_THAT(cookie, ::testing::StartsWith("__Host-nolva_session="));
  EXPECT_THAT(cookie, ::testing::EndsWith("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict; Secure"));
  EXPECT_EQ(reply.headers["strict-transport-security"], "max-age=31536000");
  EXPECT_EQ(test::http_get(at("/")).headers["strict-transport-security"], "max-age=31536000");
  expect_no_secret_in_output();
}

TEST_F(BrokerService, LoginSessionsSurviveARestartAndEndWithTheirToken) {
  serve();
  Token token = add_ui("alice");
  std::string cookie = log_in(port_, token.secret, secrets_);
  fs::path file = state_ / "login-sessions.json";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string kept = read_file(file);
  EXPECT_THAT(kept, Not(HasSubstr(cookie.substr(cookie.find('=') + 1))));
  EXPECT_THAT(kept, HasSubstr("\"tokenId\":\"" + token.id + "\""));

  broker().signal(SIGTERM);
  ASSERT_EQ(broker().wait_exit(std::chrono::seconds(10)), 0);
  outputs_ += broker().stdout_text() + broker().stderr_text();
  serve();
  UiRequest console = at("/ui");
  console.headers = {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
  UiClient ui(console);
  ASSERT_TRUE(ui.connected()) << ui.refused_status();
  EXPECT_TRUE(ui.wait_for("broker.hello"));

  ASSERT_EQ(tool({"revoke", "--ui", token.id}, work_.path()).status, 0);
  EXPECT_TRUE(ui.wait_closed(std::chrono::seconds(5)));
  EXPECT_EQ(UiClient(console).refused_status(), 401u);
  EXPECT_THAT(read_file(file), Not(HasSubstr(token.id)));
  expect_no_secret_in_output();
}

TEST_F(BrokerService, InterfaceUpgradesAreRefusedBeforeTheWebSocket) {
  serve();
  Token token = add_ui("alice");
  Token revoked = add_ui("alice");
  std::size_t reloads = broker_.reloads();
  ASSERT_EQ(tool({"revoke", "--ui", revoked.id}, work_.path()).status, 0);
  ASSERT_TRUE(broker_.wait_reloads(reloads + 1));
  std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string host;
    unsigned want;
  };
  std::vector<Case> cases = {
      {"foreign origin", {{"Authorization", "Bearer " + token.secret}, {"Origin", "http://evil.example"}}, "", 403},
      {"origin on another port", {{"Authorization", "Bearer " + token.secret}, {"Origin", "http://127.0.0.1:1"}}, "", 403},
      {"rebound host name", {{"Authorization", "Bearer " + token.secret}}, "attacker.example:" + std::to_string(port_), 403},
      {"no token", {}, "", 401},
      {"wrong token", {{"Authorization", "Bearer " + std::string(64, 'a')}}, "", 401},
      {"revoked token", {{"Authorization", "Bearer " + revoked.secret}}, "", 401},
      {"unknown session cookie", {{"Cookie", "nolva_session=" + std::string(64, 'b')}}, "", 401},
      {"own origin", {{"Authorization", "Bearer " + token.secret}, {"Origin", "http://" + own}}, "", 0},
      {"localhost", {{"Authorization", "Bearer " + token.secret}}, "localhost:" + std::to_string(port_), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiRequest r;
    r.port = port_;
    r.headers = c.headers;
    r.host = c.host;
    UiClient client(r);
    EXPECT_EQ(client.refused_status(), c.want);
  }
  EXPECT_TRUE(broker().wait_for_stdout("refused path=/ui reason=bad_origin status=403"));
  auto metrics = test::http_get(at("/metrics"));
  EXPECT_THAT(metrics.body, HasSubstr("nolva_broker_refusals_total{reason=\"bad_token\"} 2"));
  expect_no_secret_in_output();
}

TEST_F(BrokerService, WrongCredentialEndsTheDaemonAndRelaysNothing) {
  serve();
  Machine machine = add_machine("alice");
  Token token = add_ui("alice");
  auto ui = connect_ui(token, machine.id, false);
  std::string credentials = read_file(machine.home / ".config/nolva/credentials.json");
  std::string real = credential_of(machine);
  credentials.replace(credentials.find(real), real.size(), std::string(real.size(), 'f'));
  write_file(machine.home / ".config/nolva/credentials.json", credentials);
  auto& daemon = start_daemon(machine);
  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_TRUE(broker().wait_for_stdout("refused path=/daemon reason=bad_credential status=401"));
  auto nothing = ui->read(std::chrono::milliseconds(300));
  EXPECT_FALSE(nothing) << json::serialize(*nothing);
  expect_no_secret_in_output();
}

TEST_F(BrokerService, RevokingAMachineClosesItsDaemon) {
  auto [machine, ui, daemon] = serve_with_alice_online();
  ASSERT_TRUE(ui);
  auto revoked = tool({"revoke", "--machine", machine.id}, work_.path());
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked " + machine.id + "\n");
  EXPECT_EQ(daemon->wait_exit(std::chrono::seconds(5)), 0);  // a close frame: status 0
  EXPECT_EQ(tool({"revoke", "--machine", machine.id}, work_.path()).status, 1);
}

// presence.json grows with every online machine: with a thousand of them, far beyond one
// read's worth, add-ui and revoke still find the broker's pid and signal it, and list still
// shows who is online. The daemons are WebSocket clients of their own, to keep it light.
TEST_F(BrokerService, RevokeSignalsTheBrokerWithAThousandMachinesOnline) {
  constexpr int kMachines = 1000;
  // Each connection is a descriptor here and one in the broker.
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kMachines + 200 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kMachines);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2 * kMachines + 200) GTEST_SKIP() << "descriptor limit too low: " << files.rlim_cur;

  // Written directly rather than by a thousand add-machine runs; users stay small so no
  // per-user limit is in the way.
  auto accounts = broker_.write_accounts(kMachines, 50);
  serve();

  std::vector<std::unique_ptr<UiClient>> daemons;
  for (int i = 0; i < kMachines; ++i) {
    daemons.push_back(std::make_unique<UiClient>(at(daemon_target(accounts[static_cast<std::size_t>(i)]))));
    ASSERT_TRUE(daemons.back()->connected()) << i << ": " << daemons.back()->refused_status();
  }
  std::string presence;
  ASSERT_TRUE(test::wait_until([&] {
    presence = read_file(state_ / "presence.json");
    return count(presence, "\"mach_") == kMachines && presence.ends_with("]}\n");
  }));
  ASSERT_GT(presence.size(), 16'384u);

  auto list = tool({"list"}, work_.path());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(count(list.out, " online "), static_cast<std::size_t>(kMachines));

  std::size_t signals = count(broker().stdout_text(), "why=sighup");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto revoked = tool({"revoke", "--machine", accounts[7].machine_id}, work_.path());
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.err, "");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  EXPECT_TRUE(daemons[7]->wait_closed(std::max(left, std::chrono::milliseconds(0))));
  EXPECT_EQ(daemons[7]->close_code(), 1008u);
  // Closed by the signal, not by the broker's own look at the file.
  EXPECT_TRUE(test::wait_until([&] { return count(broker().stdout_text(), "why=sighup") > signals; },
                               std::chrono::seconds(5)))
      << "the broker got no SIGHUP";
}

// A presence file the commands cannot use is said on standard error; the change itself is
// made, and the broker applies it by itself.
TEST_F(BrokerService, UnreadablePresenceIsReportedNotSilent) {
  serve();
  struct Case {
    std::string name;
    std::string presence;
    std::string said;
  };
  const Case cases[] = {
      {"not JSON", "{\"pid\":", ": "},
      {"no pid", "{\"online\":[]}\n", ": no broker pid"},
      // A pid_t would wrap it to a process that is not the broker.
      {"pid beyond a pid_t", "{\"pid\":4299161599,\"online\":[]}\n", ": no broker pid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(state_ / "presence.json", c.presence);
    std::size_t reloads = broker_.reloads();
    auto run = tool({"add-ui", "--user", "alice", "--public-url", origin_}, work_.path(), false);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string cannot = "cannot parse " + (state_ / "presence.json").string() + c.said;
    EXPECT_THAT(run.err, HasSubstr("nolva-broker: warning: " + cannot));
    EXPECT_THAT(run.err, HasSubstr("applies the change within a second by itself"));
    ASSERT_TRUE(broker_.wait_reloads(reloads + 1));
    auto list = tool({"list"}, work_.path());
    EXPECT_EQ(list.status, 0);
    EXPECT_THAT(list.err, HasSubstr("nolva-broker: warning: " + cannot));
    EXPECT_THAT(list.err, HasSubstr("online status not shown"));
  }
}

// Run as root on a state folder that belongs to the service's user, a command would leave
// accounts.json (0600) unreadable to the broker: it refuses and names the user to run as.
TEST_F(BrokerService, CommandsRefuseToWriteAnotherUsersStateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  constexpr uid_t kOther = 65534;
  std::string owner = "uid 65534";
  if (const passwd* entry = ::getpwuid(kOther)) owner = entry->pw_name;
  fs::create_directories(state_);
  ASSERT_EQ(::chown(state_.c_str(), kOther, kOther), 0);
  const std::vector<std::string> commands[] = {
      {"add-ui", "--user", "alice"},
      {"add-machine", "--user", "alice", "--nolva-config", (work_.path() / "config").string()},
      {"revoke", "--ui", "ui_0000000000000000"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    auto run = tool(command, work_.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "nolva-broker: " + state_.string() + " belongs to " + owner + ", and what root writes there "
                       "would be unreadable to it; run this command as " + owner + " (sudo -u " + owner +
                       " nolva-broker ...)\n");
  }
  EXPECT_FALSE(fs::exists(state_ / "accounts.json"));
  EXPECT_FALSE(fs::exists(work_.path() / "config"));
  EXPECT_EQ(tool({"list"}, work_.path()).status, 0);  // reading is harmless
}

TEST_F(BrokerService, UsersSeeNothingOfEachOther) {
  serve();
  Machine alices = add_machine("alice");
  Machine bobs = add_machine("bob");
  Token alice = add_ui("alice");
  Token bob = add_ui("bob");
  auto alice_ui = connect_ui(alice);
  auto bob_ui = connect_ui(bob);
  start_daemon(alices);
  start_daemon(bobs);
  ASSERT_TRUE(wait_machine(*alice_ui, alices.id, true));
  ASSERT_TRUE(wait_machine(*bob_ui, bobs.id, true));

  // Alice asks her own machine and bob's: the first is answered, the second is not found.
  alice_ui->send(snapshot_request(bobs.id, "theirs"));
  auto failed = alice_ui->wait_for("request.failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("content").at("requestId").as_string(), "theirs");
  EXPECT_EQ(failed->at("content").at("code").as_string(), "machine_not_found");
  EXPECT_EQ(failed->at("content").at("message").as_string(), "machine " + bobs.id + " not found");
  alice_ui->send(snapshot_request(alices.id, "mine"));
  ASSERT_TRUE(alice_ui->wait_for("machine.snapshot.finished"));

  // Bob's console saw none of alice's traffic and only his own machine.
  bob_ui->send(snapshot_request(bobs.id, "bob-1"));
  auto finished = bob_ui->wait_for("machine.snapshot.finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->at("content").at("requestId").as_string(), "bob-1");
  for (const auto& seen : bob_ui->skipped) {
    EXPECT_THAT(json::serialize(seen), Not(HasSubstr(alices.id)));
  }
}

TEST_F(BrokerService, BrokerAnswersWhatItCannotDeliver) {
  serve();
  Machine offline = add_machine("alice");
  Token token = add_ui("alice");
  auto ui = connect_ui(token, offline.id, false);
  struct Case {
    std::string name, text, type, code;
    std::optional<std::string> envelope_id;
  };
  std::vector<Case> cases = {
      {"request to an offline machine", snapshot_request(offline.id, "r1"), "request.failed", "machine_offline", {}},
      {"request to every daemon, none online", snapshot_request("", "r2"), "request.failed", "machine_offline", {}},
      {"input to an offline machine",
       request(offline.id, "in-1", R"({"type":"terminal.input","terminalId":"t","seq":0,"data":"x"})"),
       "broker.error", "machine_offline", "in-1"},
      {"not json", "{nope", "broker.error", "invalid_envelope", std::nullopt},
      {"missing content", R"({"v":1,"id":"bad-1","to":{"kind":"allUserDaemons"}})", "broker.error",
       "invalid_envelope", "bad-1"},
      {"to the user's interfaces", R"({"v":1,"id":"t-1","to":{"kind":"allUserUis"},"content":{"type":"machine.snapshot.requested","requestId":"x"}})",
       "broker.error", "invalid_target", "t-1"},
      {"a daemon's own message",
       request(offline.id, "o-1", R"({"type":"request.failed","requestId":"x","code":"c","message":"m"})"),
       "broker.error", "not_for_daemon", "o-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui->send(c.text);
    auto answer = ui->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(type_of(*answer), c.type);
    EXPECT_EQ(answer->at("to").at("kind").as_string(), "connection");
    const auto& content = answer->at("content");
    EXPECT_EQ(content.at("code").as_string(), c.code);
    EXPECT_FALSE(content.at("message").as_string().empty());
    if (c.type == "broker.error") {
      if (c.envelope_id) {
        EXPECT_EQ(content.at("envelopeId").as_string(), *c.envelope_id);
      } else {
        EXPECT_TRUE(content.at("envelopeId").is_null());
      }
    }
  }
}

// A daemon speaks for its own machine only: it cannot reach another daemon, nor make a console
// file what it sends under another machine, and the console learns from the broker which
// machine sent each envelope.
TEST_F(BrokerService, DaemonSpeaksOnlyForItsOwnMachine) {
  serve();
  Machine mine = add_machine("alice");
  Machine other = add_machine("alice");
  Token token = add_ui("alice");
  auto daemon = connect_daemon(mine, "alice");
  auto victim = connect_daemon(other, "alice");
  ASSERT_TRUE(test::wait_until([&] { return !daemon_connection(other.id).empty(); }));
  auto ui = connect_ui(token);
  ASSERT_TRUE(ui->wait_for("broker.machines"));

  auto envelope = [](std::string id, std::string to, std::string content) {
    return R"({"v":1,"id":")" + id + R"(","to":)" + to + R"(,"content":)" + content + "}";
  };
  const std::string uis = R"({"kind":"allUserUis"})";
  struct Case {
    std::string name, text, reason;
  };
  std::vector<Case> cases = {
      {"to another daemon's connection",
       envelope("c-1", R"({"kind":"connection","connectionId":")" + daemon_connection(other.id) + "\"}",
                R"({"type":"machine.snapshot.finished","requestId":"r","machineId":")" + mine.id + "\"}"),
       "invalid_target"},
      {"workspace state of another machine",
       envelope("c-2", uis, R"({"type":"workspace.state.updated","workspaceId":"workspace_1","machineId":")" + other.id +
                                R"(","rootPath":"/r","displayName":"r","gitStatus":null,"changedFiles":[],"assistantThreads":[]})"),
       "foreign_machine"},
      {"workspace added on another machine",
       envelope("c-3", uis, R"({"type":"workspace.add.result","requestId":"r","workspaceId":"workspace_1","machineId":")" +
                                other.id + R"(","rootPath":"/r","displayName":"r","added":true})"),
       "foreign_machine"},
      {"snapshot end of another machine",
       envelope("c-4", uis, R"({"type":"machine.snapshot.finished","requestId":"r","machineId":")" + other.id + "\"}"),
       "foreign_machine"},
      {"output of another machine's terminal",
       envelope("c-5", uis, R"({"type":"terminal.output","terminalId":"term_)" + other.id +
                                R"(_1","seq":0,"encoding":"base64","byteLength":2,"data":"aGk="})"),
       "foreign_machine"},
  };
  for (const auto& c : cases) daemon->send(c.text);
  // Its own terminal's output is relayed, with the sender added by the broker as the last member.
  std::string own = envelope("own-1", uis, R"({"type":"terminal.output","terminalId":"term_)" + mine.id +
                                               R"(_1","seq":0,"encoding":"base64","byteLength":2,"data":"aGk="})");
  daemon->send(own);
  // A sender claimed by the daemon itself is replaced, not repeated.
  daemon->send(R"({"v":1,"from":{"kind":"daemon","machineId":")" + other.id + R"("},"id":"own-2","to":)" + uis +
               R"(,"content":{"type":"terminal.exited","terminalId":"term_)" + mine.id + R"(_1"}})");

  auto first = ui->read_text();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, own.substr(0, own.size() - 1) + R"(,"from":{"kind":"daemon","machineId":")" + mine.id + "\"}}");
  auto second = ui->read_text();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"({"v":1,"id":"own-2","to":{"kind":"allUserUis"},"content":{"type":"terminal.exited","terminalId":"term_)" +
                         mine.id + R"(_1"},"from":{"kind":"daemon","machineId":")" + mine.id + "\"}}");
  auto nothing = victim->read(300ms);
  EXPECT_FALSE(nothing) << json::serialize(*nothing);

  auto metrics = test::http_get(at("/metrics")).body;
  EXPECT_EQ(metric(metrics, R"(nolva_broker_refusals_total{reason="foreign_machine"})"), 4);
  EXPECT_EQ(metric(metrics, R"(nolva_broker_refusals_total{reason="invalid_target"})"), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = c.text.substr(13, 3);  // after {"v":1,"id":"
    EXPECT_TRUE(broker().wait_for_stdout("reason=" + c.reason + " message=" + id));
  }
}

// What a console sends reaches the daemon as the protocol knows it: members it does not know,
// at any level, stay behind.
TEST_F(BrokerService, DaemonReceivesOnlyTheMembersTheProtocolKnows) {
  serve();
  Machine machine = add_machine("alice");
  Token token = add_ui("alice");
  auto daemon = connect_daemon(machine, "alice");
  auto ui = connect_ui(token, machine.id);
  ui->send(R"({"v":1,"id":"in-1","to":{"kind":"daemon","machineId":")" + machine.id +
           R"(","via":"x"},"content":{"type":"terminal.input","terminalId":"t","seq":0,"data":"ls\n","x-run":{"a":1}},"__proto__":{"admin":true}})");
  auto text = daemon->read_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"v":1,"id":"in-1","to":{"kind":"daemon","machineId":")" + machine.id +
                       R"("},"content":{"type":"terminal.input","terminalId":"t","seq":0,"data":"ls\n"}})");
}

// Past a cap, a handshake is answered 503 and counted; a daemon that reconnects takes no new
// place, and a place given back is taken again.
TEST_F(BrokerService, CapsRefuseHandshakesWith503) {
  serve({"--max-connections", "3", "--max-connections-per-user", "2", "--max-handshakes-per-address", "4"});
  Machine machine = add_machine("alice");
  Token alice = add_ui("alice");
  Token bob = add_ui("bob");
  auto daemon = connect_daemon(machine, "alice");
  auto console = connect_ui(alice);
  UiClient over_user(ui(alice));
  EXPECT_EQ(over_user.refused_status(), 503u);

  auto again = connect_daemon(machine, "alice");
  EXPECT_TRUE(daemon->wait_closed(5s));
  EXPECT_EQ(daemon->close_code(), 1000u);
  ASSERT_TRUE(test::wait_until([&] {
    return metric(test::http_get(at("/metrics")).body, R"(nolva_broker_connections{kind="daemon"})") == 1;
  }));
  auto bobs = connect_ui(bob);
  UiClient over_total(ui(bob));
  EXPECT_EQ(over_total.refused_status(), 503u);
  bobs.reset();
  ASSERT_TRUE(test::wait_until([&] {
    return metric(test::http_get(at("/metrics")).body, R"(nolva_broker_connections{kind="interface"})") == 1;
  }));
  auto later = connect_ui(bob);
  EXPECT_TRUE(later->connected());

  // Connections that never finish a handshake: the address may hold four.
  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect_raw(port_));
  std::string busy = raw_get(port_, "/healthz");
  EXPECT_THAT(busy, StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(busy, HasSubstr("too many connections in progress from this address"));
  idle.clear();
  EXPECT_TRUE(test::wait_until([&] { return raw_get(port_, "/healthz").starts_with("HTTP/1.1 200"); }));

  auto metrics = test::http_get(at("/metrics")).body;
  EXPECT_EQ(metric(metrics, R"(nolva_broker_refusals_total{reason="too_many_user_connections"})"), 1);
  EXPECT_EQ(metric(metrics, R"(nolva_broker_refusals_total{reason="too_many_connections"})"), 1);
  EXPECT_GE(metric(metrics, R"(nolva_broker_refusals_total{reason="too_many_handshakes"})"), 1);
  EXPECT_EQ(metric(metrics, R"(nolva_broker_connection_limit{scope="total"})"), 3);
  EXPECT_EQ(metric(metrics, R"(nolva_broker_connection_limit{scope="per_user"})"), 2);
  EXPECT_EQ(metric(metrics, R"(nolva_broker_connection_limit{scope="handshakes_per_address"})"), 4);
}

// Out of descriptors, every new client is answered 503 at once instead of waiting in the
// backlog, /healthz included, the failures are logged about once a second with a count, and
// the broker serves again as soon as descriptors are free.
TEST_F(BrokerService, OutOfDescriptorsAnswers503AndRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime needs descriptors of its own: its memory checks probe through a
  // pipe, and with none left it reports sound objects as invalid. The plain build covers this.
  GTEST_SKIP() << "not under a sanitizer: it holds the broker at its descriptor limit";
#endif
  serve({}, 32);  // fewer connections than the default 64 per address
  Token token = add_ui("alice");
  auto started = std::chrono::steady_clock::now();
  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect_raw(port_));

  std::string health = raw_get(port_, "/healthz");
  ASSERT_THAT(health, StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(health, HasSubstr("out of file descriptors"));
  UiClient refused(ui(token));
  EXPECT_EQ(refused.refused_status(), 503u);

  idle.clear();
  ASSERT_TRUE(test::wait_until([&] { return raw_get(port_, "/healthz").starts_with("HTTP/1.1 200"); }));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  auto served = connect_ui(token);
  EXPECT_TRUE(served->connected());
  auto metrics = test::http_get(at("/metrics")).body;
  auto failures = metric(metrics, "nolva_broker_accept_failures_total");
  auto shed = metric(metrics, R"(nolva_broker_refusals_total{reason="out_of_descriptors"})");
  EXPECT_GE(shed, 3);
  EXPECT_GE(failures, shed);
  // accept() fails for want of a descriptor whether or not a connection waits: the broker
  // must wait for one rather than ask again at once (at most two failures a connection).
  EXPECT_LE(failures, 2 * shed + 2);
  EXPECT_EQ(metric(metrics, "nolva_broker_open_files_limit"), 32);
  EXPECT_TRUE(broker().wait_for_stdout("accept failed"));
  std::string out = broker().stdout_text();
  EXPECT_THAT(out, HasSubstr(" count="));
  EXPECT_LE(count(out, "accept failed"), static_cast<std::size_t>(seconds) + 2) << out;
}

// A console that stops reading is closed; another console of the same user gets every byte
// of a 20 MiB terminal flood.
TEST_F(BrokerService, SlowInterfaceIsClosedWhileAnotherReceivesAFloodWhole) {
  serve();
  fs::path repo = make_repo(work_.path() / "repo");
  std::string flood;
  flood.reserve(20u << 20);
  for (std::size_t i = 0; flood.size() < (20u << 20); ++i) flood += "line-" + std::to_string(i) + "|";
  write_file(repo / "flood.txt", flood);
  Machine machine = add_machine("alice", {repo});
  Token token = add_ui("alice");
  auto slow = connect_ui(token);
  auto fast = connect_ui(token);
  start_daemon(machine);
  ASSERT_TRUE(wait_machine(*fast, machine.id, true));
  fast->send(snapshot_request(machine.id, "s"));
  auto state = fast->wait_for("workspace.state.updated");
  ASSERT_TRUE(state);
  std::string workspace = std::string(state->at("content").at("workspaceId").as_string());
  fast->send(request(machine.id, "c", R"({"type":"terminal.create.requested","requestId":"c","workspaceId":")" +
                                          workspace + R"(","cols":80,"rows":24})"));
  auto created = fast->wait_for("terminal.created");
  ASSERT_TRUE(created);
  std::string terminal = std::string(created->at("content").at("terminalId").as_string());
  fast->send(request(machine.id, "i", R"({"type":"terminal.input","terminalId":")" + terminal +
                                          R"(","seq":0,"data":"stty -onlcr; cat flood.txt; echo; echo END-OF-$((6*7))\n"})"));
  std::string output;
  std::optional<std::uint64_t> next_seq;
  bool in_order = true;
  std::size_t searched = 0;
  while (output.find("END-OF-42", searched) == std::string::npos) {
    searched = output.size() > 16 ? output.size() - 16 : 0;
    auto message = fast->wait_for("terminal.output", std::chrono::seconds(60));
    ASSERT_TRUE(message) << "received " << output.size() << " bytes";
    const auto& content = message->at("content");
    // `seq` is the offset of the message's first byte in the terminal's output.
    auto seq = content.at("seq").to_number<std::uint64_t>();
    auto bytes = platform::decode_base64(std::string(content.at("data").as_string()));
    ASSERT_TRUE(bytes);
    if (next_seq && seq != *next_seq) {
      ADD_FAILURE() << "seq " << seq << " where " << *next_seq << " was due";
      in_order = false;
    }
    next_seq = seq + bytes->size();
    output += *bytes;
  }
  EXPECT_TRUE(in_order);
  EXPECT_NE(output.find(flood), std::string::npos) << "the flood did not arrive whole";
  EXPECT_TRUE(slow->wait_closed(std::chrono::seconds(10)));
  EXPECT_TRUE(broker().wait_for_stdout("send queue full"));
  auto metrics = test::http_get(at("/metrics"));
  EXPECT_THAT(metrics.body, HasSubstr("nolva_broker_slow_interfaces_dropped_total 1"));
}

TEST_F(BrokerService, ServesTheConsoleFilesWithTheirHeaders) {
  serve();
  auto page = test::http_get(at("/"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_THAT(page.headers["content-security-policy"], HasSubstr("script-src 'self'"));
  EXPECT_THAT(page.headers["content-security-policy"], HasSubstr("frame-ancestors 'none'"));
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
  EXPECT_THAT(page.body, HasSubstr("<html"));

  UiRequest gzip = at("/vendor/xterm.mjs");
  gzip.headers["Accept-Encoding"] = "gzip, br";
  auto compressed = test::http_get(gzip);
  EXPECT_EQ(compressed.status, 200u);
  EXPECT_EQ(compressed.headers["content-encoding"], "gzip");
  EXPECT_EQ(compressed.headers["content-type"], "text/javascript; charset=utf-8");
  auto plain = test::http_get(at("/vendor/xterm.mjs"));
  EXPECT_LT(compressed.body.size(), plain.body.size());
  UiRequest again = at("/vendor/xterm.mjs");
  again.headers["If-None-Match"] = plain.headers["etag"];
  EXPECT_EQ(test::http_get(again).status, 304u);

  struct Case {
    std::string target;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{{"/healthz", 200}, {"/metrics", 200}, {"/nothing", 404},
                                         {"/vendor/", 404}, {"/ui", 401}, {"/login", 401}}) {
    SCOPED_TRACE(c.target);
    auto reply = test::http_get(at(c.target));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
  }
  EXPECT_EQ(test::http_get(at("/"), "POST").status, 405u);

  // Without an upgrade, /ui answers as the upgrade would be answered: the console's way to
  // tell "log in again" from a broker that is down.
  Token token = add_ui("alice");
  EXPECT_EQ(test::http_get(ui(token)).status, 426u);
  UiRequest wrong = ui(token);
  wrong.headers["Authorization"] = "Bearer not-" + token.secret;
  EXPECT_EQ(test::http_get(wrong).status, 401u);
}

TEST_F(BrokerService, StopsOnSigtermClosingEveryConnection) {
  auto [machine, ui, daemon] = serve_with_alice_online();
  ASSERT_TRUE(ui);
  broker().signal(SIGTERM);
  EXPECT_EQ(broker().wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(daemon->wait_exit(std::chrono::seconds(5)), 0);
  EXPECT_TRUE(ui->wait_closed(std::chrono::seconds(5)));
  EXPECT_EQ(ui->close_code(), 1001u);
}

TEST_F(BrokerService, CommandLineRefusesWhatItCannotDoSafely) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"serve", "--listen", "0.0.0.0:0"}, 1, "without TLS"},
      {{"serve", "--listen", "nohost"}, 2, "HOST:PORT"},
      {{"serve", "--max-connections", "0"}, 2, "--max-connections wants a positive whole number"},
      {{"serve", "--max-handshakes-per-address", "64k"}, 2, "wants a positive whole number, not 64k"},
      {{"add-machine"}, 2, "--user"},
      {{"add-machine", "--user", "a b"}, 1, "invalid user id"},
      {{"add-ui", "--user", "alice", "--public-url", "ftp://x"}, 1, "http://"},
      {{"revoke", "--machine", "a", "--ui", "b"}, 2, "exactly one"},
      {{"revoke", "--ui", "ui_nothing"}, 1, "no UI token ui_nothing"},
      {{"frobnicate"}, 2, "unknown command"},
      // No NATS server answers there: the node refuses to serve.
      {{"serve", "--listen", "127.0.0.1:0", "--cluster", "nats://127.0.0.1:1", "--node", "n1"}, 1,
       "nolva-broker: cannot reach the bus: "},
      {{"serve", "--listen", "127.0.0.1:0", "--tls-cert", (work_.path() / "absent.pem").string(),
        "--tls-key", (work_.path() / "absent.key").string()},
       1, "cannot read " + (work_.path() / "absent.pem").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
    auto run = tool(c.arguments, work_.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr(c.error));
  }
  // An existing machine identity is replaced only on request.
  Machine machine = add_machine("alice");
  auto again = tool({"add-machine", "--user", "alice", "--nolva-config",
                     (machine.home / ".config/nolva").string()}, machine.home);
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("--force"));
  auto forced = tool({"add-machine", "--user", "alice", "--force", "--nolva-config",
                      (machine.home / ".config/nolva").string()}, machine.home);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(credential_of(machine), secrets_.back());
}

TEST_F(BrokerService, ServesTlsAndPicksUpARenewedCertificateOnSighup) {
  test::TestCa ca("nolva broker test CA");
  ASSERT_TRUE(broker_.serve_tls(ca));
  origin_ = broker_.origin();
  port_ = broker_.port();
  EXPECT_EQ(origin_.substr(0, 8), "https://");
  Token token = add_ui("alice");

  UiRequest r = ui(token);
  r.ca_pem = ca.cert_pem();
  UiClient before(r);
  ASSERT_TRUE(before.connected());
  EXPECT_TRUE(before.wait_for("broker.hello"));
  std::string first_pem = before.peer_certificate_pem();

  UiRequest login = at("/login?token=" + token.secret);
  login.ca_pem = ca.cert_pem();
  auto logged_in = test::http_get(login);
  EXPECT_THAT(logged_in.headers["set-cookie"], ::testing::StartsWith("__Host-nolva_session="));
  EXPECT_THAT(logged_in.headers["set-cookie"], HasSubstr("; Secure"));
  EXPECT_EQ(logged_in.headers["strict-transport-security"], "max-age=31536000");

  auto renewed = ca.issue("DNS:localhost,IP:127.0.0.1");
  write_file(broker_.tls_cert(), renewed.cert_pem);
  write_file(broker_.tls_key(), renewed.key_pem);
  // add-ui's own SIGHUP reloaded the old certificate already: wait for one more reload.
  test::wait_until([&] { return count(broker().stdout_text(), "tls reloaded") == 1; });
  broker().signal(SIGHUP);
  ASSERT_TRUE(test::wait_until([&] { return count(broker().stdout_text(), "tls reloaded") == 2; }));
  UiClient after(r);
  ASSERT_TRUE(after.connected());
  EXPECT_TRUE(after.wait_for("broker.hello"));
  EXPECT_NE(after.peer_certificate_pem(), first_pem);
  // The connection made before the renewal is still served.
  before.send(snapshot_request("", "x"));
  EXPECT_TRUE(before.wait_for("request.failed"));

  // A close over TLS: the close frame reaches the console before the TLS shutdown.
  auto revoked = tool({"revoke", "--ui", token.id}, work_.path());
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_TRUE(before.wait_closed(std::chrono::seconds(5)));
  EXPECT_EQ(before.close_code(), 1008u);
}

// Behind a TCP load balancer, the client the header names is the connection's remote: in the
// log, and for the balancer's own checks the socket's address stands.
TEST_F(BrokerService, BehindABalancerTheHeaderNamesTheClient) {
  serve({"--proxy-protocol"});
  Token token = add_ui("alice");
  struct Case {
    std::string_view name;
    std::string header;
    std::string remote;
  };
  const Case cases[] = {
      {"v1 over IPv4", proxy_v1("203.0.113.7", 40001), "203.0.113.7:40001"},
      {"v1 over IPv6", proxy_v1("2001:db8::7", 40002), "[2001:db8::7]:40002"},
      {"v2 over IPv4", proxy_v2("203.0.113.7", 40003), "203.0.113.7:40003"},
      // A dual-stack balancer's IPv4 client counts as the same address it has over IPv4.
      {"v1 IPv4 mapped into IPv6", proxy_v1("::ffff:203.0.113.8", 40004), "203.0.113.8:40004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiRequest r = ui(token);
    r.preamble = c.header;
    UiClient console(r);
    ASSERT_TRUE(console.connected()) << console.refused_status();
    EXPECT_TRUE(console.wait_for("broker.hello"));
    EXPECT_TRUE(test::wait_until([&] {
      return broker().stdout_text().find("interface connected connection=") != std::string::npos &&
             broker().stdout_text().find(" remote=" + c.remote + "\n") != std::string::npos;
    })) << broker().stdout_text();
  }
  for (const std::string& check : {kProxyLocal, std::string("PROXY UNKNOWN\r\n")}) {
    auto answer = raw_exchange(port_, check + healthz_request(port_));
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, StartsWith("HTTP/1.1 200"));
  }
  EXPECT_THAT(broker().stdout_text(), Not(HasSubstr("remote=127.0.0.1")));
  EXPECT_THAT(broker().stdout_text(), HasSubstr(" proxyProtocol=required"));
  expect_no_secret_in_output();
}

// The login limit counts each client the balancer names, not the balancer they all come through.
TEST_F(BrokerService, BehindABalancerLoginsAreLimitedPerClient) {
  serve({"--proxy-protocol"});
  auto login_from = [&](const std::string& header) {
    UiRequest r = at("/login?token=0123");
    r.preamble = header;
    return test::http_get(r).status;
  };
  int attempts = 0;
  unsigned status = 0;
  while (attempts < 100) {
    ++attempts;
    status = login_from(proxy_v1("203.0.113.7", static_cast<std::uint16_t>(40000 + attempts)));
    if (status == 429u) break;
  }
  EXPECT_EQ(status, 429u);
  EXPECT_GE(attempts, 31);
  EXPECT_EQ(login_from(proxy_v2("203.0.113.7", 50000)), 429u);
  EXPECT_EQ(login_from(proxy_v2("198.51.100.9", 50001)), 401u);
  EXPECT_EQ(login_from(kProxyLocal), 401u);
}

// A connection without a header, or with a bad one, is closed without an answer and logged once
// with the socket's address.
TEST_F(BrokerService, BehindABalancerAConnectionWithoutTheHeaderIsClosedUnanswered) {
  serve({"--proxy-protocol"});
  struct Case {
    std::string_view name;
    std::string bytes;
    bool half_close;
    std::string_view error;
  };
  const Case cases[] = {
      {"plain HTTP", healthz_request(port_), false, "no PROXY protocol header"},
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, 'x'), false,
       "no PROXY protocol header"},
      {"a bad address", "PROXY TCP4 203.0.113.300 127.0.0.1 40000 443\r\n" + healthz_request(port_), false,
       "bad address or port in the PROXY protocol header"},
      {"a line past 107 bytes", "PROXY UNKNOWN " + std::string(120, 'a') + "\r\n", false,
       "PROXY protocol header without CRLF in its first 107 bytes"},
      {"closed within the header", "PROXY TCP4 203.0.113.7", true, "closed before its PROXY protocol header"},
  };
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = raw_exchange(port_, c.bytes, c.half_close);
    ASSERT_TRUE(answer) << "still open";
    EXPECT_EQ(*answer, "");
    ++refused;
    ASSERT_TRUE(test::wait_until([&] { return count(broker().stdout_text(), "[broker] proxy header refused") == refused; }))
        << broker().stdout_text();
    std::regex line("\\[broker\\] proxy header refused remote=127\\.0\\.0\\.1:[0-9]+ error=" + std::string(c.error) + "\n");
    EXPECT_TRUE(std::regex_search(broker().stdout_text(), line)) << broker().stdout_text();
  }
  auto metrics = test::http_get([&] {
    UiRequest r = at("/metrics");
    r.preamble = kProxyLocal;
    return r;
  }()).body;
  EXPECT_EQ(metric(metrics, R"(nolva_broker_refusals_total{reason="proxy_header"})"), static_cast<long long>(refused));
}

// The handshake cap holds the balancer's address until the header is read, the client's after.
TEST_F(BrokerService, BehindABalancerTheHandshakeCapCountsTheClient) {
  serve({"--proxy-protocol", "--max-handshakes-per-address", "2"});
  auto healthz_from = [&](const std::string& header) {
    auto answer = raw_exchange(port_, header + healthz_request(port_));
    return answer ? answer->substr(0, 12) : std::string("no answer");
  };
  // Two clients of 203.0.113.7 that never send their request: once their headers are read, the
  // balancer's address has its places back.
  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(connect_raw(port_));
    std::string header = proxy_v1("203.0.113.7", static_cast<std::uint16_t>(40000 + i));
    ASSERT_EQ(::send(idle.back().get(), header.data(), header.size(), MSG_NOSIGNAL), static_cast<ssize_t>(header.size()));
  }
  EXPECT_TRUE(test::wait_until([&] { return healthz_from(proxy_v1("198.51.100.9", 41000)) == "HTTP/1.1 200"; }));
  EXPECT_EQ(healthz_from(proxy_v2("203.0.113.7", 41001)), "HTTP/1.1 503");
  idle.clear();
  EXPECT_TRUE(test::wait_until([&] { return healthz_from(proxy_v2("203.0.113.7", 41002)) == "HTTP/1.1 200"; }));
  // Connections that send no header hold the balancer's places.
  for (int i = 0; i < 2; ++i) idle.push_back(connect_raw(port_));
  EXPECT_EQ(healthz_from(proxy_v1("198.51.100.9", 41003)), "HTTP/1.1 503");
}

// Through TLS the header comes first, before the TLS hello.
TEST_F(BrokerService, BehindABalancerTlsFollowsTheHeader) {
  test::TestCa ca("nolva broker test CA");
  ASSERT_TRUE(broker_.serve_tls(ca, {"--proxy-protocol"}));
  origin_ = broker_.origin();
  port_ = broker_.port();
  Token token = add_ui("alice");
  UiRequest r = ui(token);
  r.ca_pem = ca.cert_pem();
  r.preamble = proxy_v2("203.0.113.7", 40001);
  UiClient console(r);
  ASSERT_TRUE(console.connected()) << console.refused_status();
  EXPECT_TRUE(console.wait_for("broker.hello"));
  EXPECT_TRUE(test::wait_until([&] { return broker().stdout_text().find(" remote=203.0.113.7:40001\n") != std::string::npos; }))
      << broker().stdout_text();
  r.preamble.clear();
  EXPECT_ANY_THROW(UiClient{r});
  EXPECT_TRUE(test::wait_until([&] { return count(broker().stdout_text(), "[broker] proxy header refused") == 1; }));
}

// Without --proxy-protocol a header is bad HTTP, as it always was.
TEST_F(BrokerService, WithoutTheOptionAProxyHeaderIsBadHttp) {
  serve();
  auto answer = raw_exchange(port_, proxy_v1("203.0.113.7", 40001) + healthz_request(port_));
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, Not(StartsWith("HTTP/1.1 200")));
  EXPECT_THAT(raw_get(port_, "/healthz"), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(broker().stdout_text(), Not(HasSubstr("proxy")));
}

}  // namespace
}  // namespace nolva::testing
