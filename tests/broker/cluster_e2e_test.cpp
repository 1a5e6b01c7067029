// Real nolva-broker nodes on a real three-server NATS cluster, all on loopback: machines
// and tokens added through the cluster, a console on one node driving the daemon on another
// (files, terminals and their replay, approvals), presence across nodes, the newest connection
// of a machine winning across nodes, a revocation on one node closing a console on the other,
// a NATS server killed under a stream of output, a slow console holding a daemon back.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/ws_client.hpp"
#include "fakes/app_server_scenario.hpp"
#include "platform/base64.hpp"
#include "support/broker_process.hpp"
#include "support/files.hpp"
#include "support/nats_cluster.hpp"
#include "support/processes.hpp"
#include "support/running_daemon.hpp"

namespace nolva::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::UiClient;
using test::UiRequest;

std::string snapshot_request(const std::string& machine_id, const std::string& request_id) {
  return R"({"v":1,"id":"ui-)" + request_id + R"(","to":{"kind":"daemon","machineId":")" + machine_id +
         R"("},"content":{"type":"machine.snapshot.requested","requestId":")" + request_id + R"("}})";
}

std::string request(std::string_view machine_id, std::string_view id, const std::string& content) {
  return R"({"v":1,"id":")" + std::string(id) + R"(","to":{"kind":"daemon","machineId":")" +
         std::string(machine_id) + R"("},"content":)" + content + "}";
}

std::string text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

// A terminal's output as one console receives it: each message must start where the previous
// one ended (`seq` is the offset of its first byte), or the stream has a hole.
struct OutputStream {
  std::string bytes;
  std::optional<std::uint64_t> next_seq;
  std::string gap;    // the first hole seen, described
  std::string ended;  // why reading stopped short, when it did

  // Reads output until `marker` has arrived; false on timeout, on the connection's end, or on
  // a hole (then `gap` says where).
  bool read_until(UiClient& console, std::string_view marker, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::size_t searched = 0;
    while (bytes.find(marker, searched) == std::string::npos) {
      searched = bytes.size() > marker.size() ? bytes.size() - marker.size() : 0;
      auto message = console.wait_for("terminal.output", timeout);
      if (!message) {
        ended = "no output for " + std::to_string(timeout.count()) + " s after " + std::to_string(bytes.size()) +
                " bytes, or the connection ended (close code " + std::to_string(console.close_code().value_or(0)) + ")";
        return false;
      }
      if (!take(*message)) return false;
    }
    return true;
  }
  bool take(const json::value& message) {
    const auto& content = message.at("content");
    auto seq = content.at("seq").to_number<std::uint64_t>();
    auto data = platform::decode_base64(std::string(content.at("data").as_string()));
    if (!data) {
      gap = "undecodable data at seq " + std::to_string(seq);
      return false;
    }
    if (!next_seq) next_seq = seq;
    if (seq != *next_seq) {
      gap = "seq " + std::to_string(seq) + " where " + std::to_string(*next_seq) + " was due";
      return false;
    }
    *next_seq += data->size();
    bytes += *data;
    return true;
  }
};

fs::path make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  std::string git = "git -C '" + dir.string() + "' -c user.name=T -c user.email=t@example.invalid ";
  write_file(dir / "hello.txt", "hello\n");
  EXPECT_EQ(std::system((git + "init -q -b main && " + git + "add hello.txt && " + git + "commit -q -m first").c_str()), 0);
  return fs::canonical(dir);
}

class ClusterService : public ::testing::Test {
 protected:
  // One NATS cluster for the whole program: forming it is the slow part.
  static void SetUpTestSuite() {
    nats_ = new test::NatsCluster(3);
    machines_ = 0;
    tokens_ = 0;
  }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }

  void TearDown() override {
    daemons_.clear();
    for (auto& node : nodes_) node->stop();
  }

  // Node `i` ("n1", ...) on the i-th NATS server, over a state folder of its own.
  BrokerProcess& start_node(int i, std::vector<std::string> extra = {}) {
    std::string name = "n" + std::to_string(i + 1);
    nodes_.push_back(std::make_unique<BrokerProcess>(BrokerProcess::Options{
        NOLVA_BROKER_BINARY, work_.path() / ("state-" + name), work_.path() / ("home-" + name)}));
    BrokerProcess& node = *nodes_.back();
    extra.insert(extra.end(), {"--cluster", nats_->url(i % nats_->size()), "--node", name});
    EXPECT_TRUE(node.serve(extra));
    return node;
  }

  std::string cluster_urls() const {
    std::string urls;
    for (const auto& url : nats_->urls()) urls += (urls.empty() ? "" : ",") + url;
    return urls;
  }

  // add-machine and add-ui against the cluster (not a state folder); once every node has
  // taken them.
  struct Machine {
    std::string id;
    std::string credential;
    fs::path home;
  };
  Machine add_machine(const std::string& user, const fs::path& home) {
    auto run = nodes_[0]->tool({"add-machine", "--user", user, "--name", "box", "--broker-url",
                                nodes_[0]->daemon_url(), "--cluster", cluster_urls()},
                               home);
    EXPECT_EQ(run.status, 0) << run.err;
    Machine machine{run.out.substr(0, run.out.find('\n')), {}, home};
    auto credentials = json::parse(read_file(home / ".config/nolva/credentials.json"));
    machine.credential = std::string(credentials.at("credential").as_string());
    ++machines_;
    wait_accounts();
    return machine;
  }
  BrokerProcess::Token add_ui(const std::string& user) {
    BrokerProcess::Token token;
    token.run = nodes_[0]->tool({"add-ui", "--user", user, "--cluster", cluster_urls()});
    EXPECT_EQ(token.run.status, 0) << token.run.err;
    auto at = token.run.out.find("/login?token=");
    if (at != std::string::npos) token.secret = token.run.out.substr(at + 13, token.run.out.find('\n', at) - at - 13);
    if (auto id = token.run.err.find("ui_"); id != std::string::npos) token.id = token.run.err.substr(id, 19);
    ++tokens_;
    wait_accounts();
    return token;
  }
  void wait_accounts() {
    std::string line = "machines=" + std::to_string(machines_) + " uiTokens=" + std::to_string(tokens_);
    for (auto& node : nodes_)
      EXPECT_TRUE(test::wait_until([&] { return node->process().stdout_text().find(line) != std::string::npos; }))
          << node->process().stdout_text();
  }

  UiRequest ui_on(const BrokerProcess& node, const BrokerProcess::Token& token) {
    UiRequest r;
    r.port = node.port();
    r.headers["Authorization"] = "Bearer " + token.secret;
    return r;
  }
  UiRequest daemon_on(const BrokerProcess& node, const Machine& machine, const std::string& user) {
    UiRequest r;
    r.port = node.port();
    r.target = "/daemon?kind=daemon&userId=" + user + "&machineId=" + machine.id + "&credential=" + machine.credential;
    return r;
  }

  // The real daemon of `machine` (it connects to the first node), with the fake codex first
  // on PATH playing `scenario`, its log in `app_server_log()`.
  RunningDaemon& start_daemon(const Machine& machine, const std::string& scenario = "plain") {
    RunningDaemon::Options options;
    options.home = machine.home;
    const char* path = std::getenv("PATH");
    options.environment["PATH"] = std::string(NOLVA_FAKE_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin");
    options.environment[fakes::app_server::env::kScenario] = scenario;
    options.environment[fakes::app_server::env::kLog] = app_server_log().string();
    daemons_.push_back(std::make_unique<RunningDaemon>(std::move(options)));
    return *daemons_.back();
  }
  fs::path app_server_log() const { return work_.path() / "app-server.log"; }

  // A machine whose daemon serves `repo`.
  Machine add_machine_with_repo(const std::string& user, const fs::path& repo) {
    fs::path home = work_.path() / ("home-" + user);
    write_daemon_config(home, {}, {repo});
    fs::remove(home / ".config/nolva/credentials.json");
    return add_machine(user, home);
  }

  // The workspace id of the machine's first root, from a snapshot the console asks for.
  static std::string workspace_of(UiClient& console, const Machine& machine) {
    console.send(snapshot_request(machine.id, "ws-" + machine.id));
    auto state = console.wait_for("workspace.state.updated");
    if (!state) return {};
    return text(state->at("content").at("workspaceId"));
  }

  // A terminal opened on the machine by the console; its id, empty on failure.
  static std::string open_terminal(UiClient& console, const Machine& machine, const std::string& workspace) {
    console.send(request(machine.id, "ui-term", R"({"type":"terminal.create.requested","requestId":"term","workspaceId":")" +
                                                   workspace + R"(","cols":80,"rows":24})"));
    auto created = console.wait_for("terminal.created");
    if (!created) return {};
    return text(created->at("content").at("terminalId"));
  }
  // Types `line` and Enter; the line goes into the JSON as it is, so it escapes its own quotes.
  static void type(UiClient& console, const Machine& machine, const std::string& terminal, std::uint64_t seq,
                   const std::string& line) {
    console.send(request(machine.id, "ui-in-" + std::to_string(seq),
                         R"({"type":"terminal.input","terminalId":")" + terminal + R"(","seq":)" +
                             std::to_string(seq) + R"(,"data":")" + line + R"(\n"})"));
  }

  static bool wait_machine(UiClient& client, const std::string& machine, bool online,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      auto list = client.wait_for("broker.machines", left);
      if (!list) return false;
      for (const auto& m : list->at("content").at("machines").as_array())
        if (m.at("machineId").as_string() == machine && m.at("online").as_bool() == online) return true;
    }
  }

  static test::NatsCluster* nats_;
  test::TempDir work_;
  std::vector<std::unique_ptr<BrokerProcess>> nodes_;
  std::vector<std::unique_ptr<RunningDaemon>> daemons_;
  // What the cluster's accounts bucket holds: it outlives each test, as the NATS cluster does.
  static int machines_;
  static int tokens_;
};

test::NatsCluster* ClusterService::nats_ = nullptr;
int ClusterService::machines_ = 0;
int ClusterService::tokens_ = 0;

TEST_F(ClusterService, AConsoleOnOneNodeDrivesTheDaemonOnAnother) {
  BrokerProcess& one = start_node(0);
  BrokerProcess& two = start_node(1);
  BrokerProcess& three = start_node(2);
  fs::path home = work_.path() / "machine-home";
  fs::path repo = make_repo(work_.path() / "repo");
  write_daemon_config(home, {}, {repo});
  fs::remove(home / ".config/nolva/credentials.json");
  auto machine = add_machine("alice", home);
  auto token = add_ui("alice");

  UiClient console(ui_on(two, token));
  ASSERT_TRUE(console.connected()) << console.refused_status();
  ASSERT_TRUE(console.wait_for("broker.hello"));
  RunningDaemon::Options options;
  options.home = home;
  daemons_.push_back(std::make_unique<RunningDaemon>(std::move(options)));
  ASSERT_TRUE(wait_machine(console, machine.id, true)) << two.process().stdout_text();
  UiClient elsewhere(ui_on(three, token));
  ASSERT_TRUE(elsewhere.wait_for("broker.hello"));
  EXPECT_TRUE(wait_machine(elsewhere, machine.id, true)) << "a third node knows it from the start";
  auto list = one.tool({"list", "--cluster", cluster_urls()});
  EXPECT_THAT(list.out, ::testing::HasSubstr("machine " + machine.id + " user=alice name=box online"));

  console.send(snapshot_request(machine.id, "snap-1"));
  auto state = console.wait_for("workspace.state.updated");
  ASSERT_TRUE(state) << one.process().stdout_text() << two.process().stdout_text();
  EXPECT_EQ(state->at("content").at("rootPath").as_string(), repo.string());
  auto finished = console.wait_for("machine.snapshot.finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->at("content").at("requestId").as_string(), "snap-1");
  EXPECT_EQ(finished->at("from").at("machineId").as_string(), machine.id);

  // The daemon stops: the console's node says so.
  daemons_.clear();
  EXPECT_TRUE(wait_machine(console, machine.id, false));
}

TEST_F(ClusterService, TheNewestConnectionOfAMachineWinsAcrossNodes) {
  BrokerProcess& one = start_node(0);
  BrokerProcess& two = start_node(1);
  auto machine = add_machine("alice", work_.path() / "machine-home");
  auto token = add_ui("alice");
  UiClient console(ui_on(one, token));
  ASSERT_TRUE(console.wait_for("broker.hello"));

  UiClient seen_from_two(ui_on(two, token));
  ASSERT_TRUE(seen_from_two.wait_for("broker.hello"));

  UiClient first(daemon_on(one, machine, "alice"));
  ASSERT_TRUE(first.connected()) << first.refused_status();
  ASSERT_TRUE(wait_machine(console, machine.id, true));
  // Newer means after the first is known in the cluster: the bucket orders the writes, and
  // the test waits for the first one to be there.
  ASSERT_TRUE(wait_machine(seen_from_two, machine.id, true));
  UiClient second(daemon_on(two, machine, "alice"));
  ASSERT_TRUE(second.connected()) << second.refused_status();
  EXPECT_TRUE(first.wait_closed(10s));
  EXPECT_EQ(first.close_code(), 1000u);
  EXPECT_TRUE(test::wait_until([&] { return one.process().stdout_text().find("daemon replaced") != std::string::npos; }))
      << one.process().stdout_text();

  // The console on the first node reaches the newer connection on the second.
  console.send(snapshot_request(machine.id, "snap-2"));
  auto relayed = second.read(10s);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->at("content").at("requestId").as_string(), "snap-2");
}

TEST_F(ClusterService, ARevocationOnOneNodeClosesWhatRestsOnItOnEveryNode) {
  BrokerProcess& one = start_node(0);
  BrokerProcess& two = start_node(1);
  auto machine = add_machine("alice", work_.path() / "machine-home");
  auto token = add_ui("alice");
  UiClient console(ui_on(one, token));
  ASSERT_TRUE(console.wait_for("broker.hello"));
  UiClient daemon(daemon_on(two, machine, "alice"));
  ASSERT_TRUE(daemon.connected()) << daemon.refused_status();

  auto revoked = two.tool({"revoke", "--ui", token.id, "--cluster", cluster_urls()});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked " + token.id + "\n");
  --tokens_;
  EXPECT_TRUE(console.wait_closed());
  EXPECT_EQ(console.close_code(), 1008u);
  UiClient refused(ui_on(two, token));
  EXPECT_EQ(refused.refused_status(), 401u);

  revoked = one.tool({"revoke", "--machine", machine.id, "--cluster", cluster_urls()});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  --machines_;
  EXPECT_TRUE(daemon.wait_closed());
  EXPECT_EQ(daemon.close_code(), 1008u);
  auto again = one.tool({"revoke", "--machine", machine.id, "--cluster", cluster_urls()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "nolva-broker: no machine " + machine.id + "\n");
}

TEST_F(ClusterService, ANodeKilledShowsItsMachinesOfflineOnTheOthers) {
  BrokerProcess& one = start_node(0);
  BrokerProcess& two = start_node(1);
  auto machine = add_machine("alice", work_.path() / "machine-home");
  auto token = add_ui("alice");
  UiClient console(ui_on(two, token));
  ASSERT_TRUE(console.wait_for("broker.hello"));
  UiClient daemon(daemon_on(one, machine, "alice"));
  ASSERT_TRUE(daemon.connected()) << daemon.refused_status();
  ASSERT_TRUE(wait_machine(console, machine.id, true));

  ASSERT_EQ(::kill(one.pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_machine(console, machine.id, false)) << two.process().stdout_text();
  EXPECT_TRUE(test::wait_until([&] { return two.process().stdout_text().find("node gone node=n1") != std::string::npos; }))
      << two.process().stdout_text();
}

TEST_F(ClusterService, ABrowserLoggedInOnOneNodeIsLetInByAnother) {
  BrokerProcess& one = start_node(0);
  // Behind one load balancer the nodes share the public URL: here, the first node's.
  BrokerProcess& two = start_node(1, {"--public-url", one.origin()});
  add_machine("alice", work_.path() / "machine-home");
  auto token = add_ui("alice");

  UiRequest login;
  login.port = one.port();
  login.target = "/login?token=" + token.secret;
  auto reply = test::http_get(login);
  ASSERT_EQ(reply.status, 303u);
  std::string cookie = reply.headers["set-cookie"];
  std::string session = cookie.substr(0, cookie.find(';'));

  UiRequest browser;
  browser.port = two.port();
  browser.host = one.origin().substr(std::string("http://").size());
  browser.headers["Cookie"] = session;
  browser.headers["Origin"] = one.origin();
  std::unique_ptr<UiClient> console;
  EXPECT_TRUE(test::wait_until([&] {
    console = std::make_unique<UiClient>(browser);
    return console->connected();
  })) << "refused: " << console->refused_status();
  EXPECT_TRUE(console->wait_for("broker.hello"));

  // Revoked on the first node: the session ends on the second too.
  auto revoked = one.tool({"revoke", "--ui", token.id, "--cluster", cluster_urls()});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  --tokens_;
  EXPECT_TRUE(console->wait_closed());
  UiClient again(browser);
  EXPECT_EQ(again.refused_status(), 401u);
}

// A node whose only NATS server is gone: /healthz takes it out of a balancer's pool, and a
// login it takes meanwhile reaches the bucket once the server is back, so another node lets
// that browser in. On a NATS server of its own, which it can lose whole.
TEST(ClusterAlone, ANodeCutOffFromItsBusSaysSoAndSharesItsLoginsOnceBack) {
  test::NatsCluster nats(1);
  test::TempDir work;
  auto node = [&](const std::string& name) {
    return std::make_unique<BrokerProcess>(
        BrokerProcess::Options{NOLVA_BROKER_BINARY, work.path() / ("state-" + name), work.path() / ("home-" + name)});
  };
  auto one = node("n1");
  ASSERT_TRUE(one->serve({"--cluster", nats.url(0), "--node", "n1"}));
  auto added = one->tool({"add-ui", "--user", "alice", "--cluster", nats.url(0)});
  ASSERT_EQ(added.status, 0) << added.err;
  auto at = added.out.find("/login?token=");
  ASSERT_NE(at, std::string::npos) << added.out;
  std::string secret = added.out.substr(at + 13, added.out.find('\n', at) - at - 13);
  auto log_has = [](BrokerProcess& n, const std::string& text) {
    return n.process().stdout_text().find(text) != std::string::npos;
  };
  ASSERT_TRUE(test::wait_until([&] { return log_has(*one, "uiTokens=1"); })) << one->process().stdout_text();
  auto health = [](const BrokerProcess& n) {
    UiRequest r;
    r.port = n.port();
    r.target = "/healthz";
    return test::http_get(r);
  };
  EXPECT_EQ(health(*one).status, 200u);

  nats.kill(0);
  EXPECT_TRUE(test::wait_until([&] { return health(*one).status == 503; }));
  EXPECT_THAT(health(*one).body, ::testing::HasSubstr("bus unreachable"));
  UiRequest login;
  login.port = one->port();
  login.target = "/login?token=" + secret;
  auto reply = test::http_get(login);
  ASSERT_EQ(reply.status, 303u) << "a login is kept by the node that takes it";
  std::string cookie = reply.headers["set-cookie"];
  std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_TRUE(test::wait_until([&] { return log_has(*one, "login sessions not shared"); }))
      << one->process().stdout_text();

  nats.restart(0);
  EXPECT_TRUE(test::wait_until([&] { return health(*one).status == 200; })) << one->process().stdout_text();
  auto two = node("n2");
  ASSERT_TRUE(two->serve({"--cluster", nats.url(0), "--node", "n2", "--public-url", one->origin()}));
  UiRequest browser;
  browser.port = two->port();
  browser.host = one->origin().substr(std::string("http://").size());
  browser.headers["Cookie"] = session;
  browser.headers["Origin"] = one->origin();
  std::unique_ptr<UiClient> console;
  EXPECT_TRUE(test::wait_until([&] {
    console = std::make_unique<UiClient>(browser);
    return console->connected();
  })) << "refused: " << console->refused_status() << "\n" << one->process().stdout_text();
  console.reset();
  two->stop();
  one->stop();
}

// The terminal's output from `stream.next_seq` on, asked again by `console` (a new connection),
// added to `stream`; false when the daemon no longer holds it all.
::testing::AssertionResult replay(UiClient& console, const std::string& machine, const std::string& terminal,
                                   OutputStream& stream, std::uint64_t* next_input_seq = nullptr) {
  std::uint64_t from = stream.next_seq.value_or(0);
  console.skipped.clear();
  console.send(request(machine, "ui-replay", R"({"type":"terminal.snapshot.requested","requestId":"replay","terminalId":")" +
                                                 terminal + R"(","fromSeq":)" + std::to_string(from) + "}"));
  auto result = console.wait_for("terminal.snapshot.result");
  if (!result) return ::testing::AssertionFailure() << "no snapshot";
  const auto& content = result->at("content");
  if (content.at("resynchronized").as_bool() || content.at("startSeq").to_number<std::uint64_t>() != from)
    return ::testing::AssertionFailure() << "output from " << from << " is gone: " << json::serialize(content);
  auto data = platform::decode_base64(std::string(content.at("data").as_string()));
  if (!data) return ::testing::AssertionFailure() << "undecodable snapshot";
  stream.bytes += *data;
  stream.next_seq = content.at("endSeq").to_number<std::uint64_t>();
  if (*stream.next_seq != from + data->size())
    return ::testing::AssertionFailure() << "endSeq " << *stream.next_seq << " after " << data->size() << " bytes from " << from;
  if (next_input_seq) *next_input_seq = content.at("nextInputSeq").to_number<std::uint64_t>();
  // The daemon numbers output as it sends it, so output it still held when it answered may
  // arrive before the answer, numbered from the answer's end: it follows the replay.
  for (const auto& early : console.skipped) {
    const auto& c = early.at("content");
    if (text(c.at("type")) != "terminal.output" || text(c.at("terminalId")) != terminal) continue;
    if (c.at("seq").to_number<std::uint64_t>() < *stream.next_seq) continue;
    if (!stream.take(early)) return ::testing::AssertionFailure() << "before the answer: " << stream.gap;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ClusterService, AConsoleReadsFilesTerminalsAndApprovalsOfADaemonOnAnotherNode) {
  start_node(0);
  BrokerProcess& two = start_node(1);
  fs::path repo = make_repo(work_.path() / "repo");
  auto machine = add_machine_with_repo("alice", repo);
  auto token = add_ui("alice");
  auto console = std::make_unique<UiClient>(ui_on(two, token));
  ASSERT_TRUE(console->wait_for("broker.hello"));
  start_daemon(machine, "approval_command");
  ASSERT_TRUE(wait_machine(*console, machine.id, true));
  std::string workspace = workspace_of(*console, machine);
  ASSERT_FALSE(workspace.empty());

  console->send(request(machine.id, "ui-read", R"({"type":"file.read.requested","requestId":"read","workspaceId":")" +
                                                   workspace + R"(","path":"hello.txt"})"));
  auto read = console->wait_for("file.read.result");
  ASSERT_TRUE(read);
  EXPECT_EQ(text(read->at("content").at("requestId")), "read");
  EXPECT_EQ(text(read->at("content").at("content")), "hello\n");

  // A terminal's echo comes back live; a console that reconnects gets the same bytes again by
  // `seq`, then the output that follows, live, from where the replay ended.
  std::string terminal = open_terminal(*console, machine, workspace);
  ASSERT_FALSE(terminal.empty());
  type(*console, machine, terminal, 0, "echo first-$((6*7))");
  OutputStream live;
  ASSERT_TRUE(live.read_until(*console, "first-42")) << live.gap;
  std::uint64_t start = *live.next_seq - live.bytes.size();

  console = std::make_unique<UiClient>(ui_on(two, token));
  ASSERT_TRUE(console->wait_for("broker.hello"));
  OutputStream again;
  again.next_seq = start;
  std::uint64_t next_input = 0;
  ASSERT_TRUE(replay(*console, machine.id, terminal, again, &next_input));
  EXPECT_EQ(again.bytes.substr(0, live.bytes.size()), live.bytes);
  EXPECT_EQ(next_input, 1u);
  type(*console, machine, terminal, next_input, "echo second-$((6*7))");
  ASSERT_TRUE(again.read_until(*console, "second-42")) << again.gap;

  // An approval asked by the assistant on the daemon's machine, answered from this console.
  std::string fields = R"("workspaceId":")" + workspace + R"(","provider":"codex")";
  console->send(request(machine.id, "ui-thread", R"({"type":"assistant.thread.create.requested","requestId":"thread",)" +
                                                     fields + R"(,"title":"t","text":"Hello there"})"));
  auto next_update = [&](auto want) -> std::optional<json::value> {
    for (;;) {
      auto update = console->wait_for("assistant.thread.updated");
      if (!update || want(update->at("content").at("thread").as_object())) return update;
    }
  };
  auto waiting = next_update([](const json::object& t) {
    return t.contains("pendingApproval") && !t.at("pendingApproval").is_null();
  });
  ASSERT_TRUE(waiting) << two.process().stdout_text();
  const auto& thread = waiting->at("content").at("thread");
  EXPECT_EQ(text(thread.at("status")), "waiting-for-approval");
  console->send(request(machine.id, "ui-approve", R"({"type":"assistant.thread.approval.requested","requestId":"approve",)" +
                                                      fields + R"(,"threadId":")" + text(thread.at("id")) +
                                                      R"(","approvalId":")" + text(thread.at("pendingApproval").at("id")) +
                                                      R"(","decision":"approve"})"));
  auto finished = next_update([](const json::object& t) {
    return !t.contains("activeTurnId") && text(t.at("status")) == "idle" && !t.at("items").as_array().empty();
  });
  ASSERT_TRUE(finished);
  EXPECT_THAT(read_file(app_server_log()), ::testing::HasSubstr(R"({"id":0,"result":{"decision":"accept"}})"));
}

TEST_F(ClusterService, AMachineConnectingOnOneNodeShowsOnlineOnAThirdWithinASecond) {
  BrokerProcess& one = start_node(0);
  start_node(1);
  BrokerProcess& three = start_node(2);
  auto machine = add_machine("alice", work_.path() / "machine-home");
  auto token = add_ui("alice");
  UiClient console(ui_on(three, token));
  ASSERT_TRUE(console.wait_for("broker.hello"));
  ASSERT_TRUE(wait_machine(console, machine.id, false));

  auto connecting = std::chrono::steady_clock::now();
  UiClient daemon(daemon_on(one, machine, "alice"));
  ASSERT_TRUE(daemon.connected()) << daemon.refused_status();
  auto left = 1000ms - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connecting);
  EXPECT_TRUE(wait_machine(console, machine.id, true, left)) << three.process().stdout_text();
  RecordProperty("online_after_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - connecting)
                                                       .count()));
}

// Restarts a killed NATS server when the test ends, whatever happened, so the next test has
// the whole cluster again.
struct Revive {
  test::NatsCluster& nats;
  int server;
  ~Revive() {
    try {
      nats.restart(server);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
};

class NatsServerKilled : public ClusterService, public ::testing::WithParamInterface<int> {};

// Killed under a stream of terminal output: either every byte arrives in order, or the console
// is closed and finds the rest by `seq`. Never a hole served as if the stream were whole.
TEST_P(NatsServerKilled, UnderAStreamOfOutputLosesNothingSilently) {
  start_node(0);  // the daemon's node, on server 0
  BrokerProcess& two = start_node(1);  // the console's node, on server 1
  fs::path repo = make_repo(work_.path() / "repo");
  auto machine = add_machine_with_repo("alice", repo);
  auto token = add_ui("alice");
  auto console = std::make_unique<UiClient>(ui_on(two, token));
  ASSERT_TRUE(console->wait_for("broker.hello"));
  start_daemon(machine);
  ASSERT_TRUE(wait_machine(*console, machine.id, true));
  std::string workspace = workspace_of(*console, machine);
  std::string terminal = open_terminal(*console, machine, workspace);
  ASSERT_FALSE(terminal.empty());
  // Bursts of numbered lines for a few seconds: output before, during and after the kill.
  type(*console, machine, terminal, 0,
       "stty -onlcr; for b in $(seq 1 40); do seq -f \\\"$b-%g\\\" 1 1000; sleep 0.05; done; echo END-OF-$((6*7))");
  OutputStream stream;
  ASSERT_TRUE(stream.read_until(*console, "1-1000")) << stream.gap;

  Revive revive{*nats_, GetParam()};
  nats_->kill(GetParam());
  bool whole = stream.read_until(*console, "END-OF-42");
  if (!whole) {
    ASSERT_TRUE(stream.gap.empty()) << stream.gap << "\n" << two.process().stdout_text();
    EXPECT_TRUE(console->wait_closed(10s)) << "output stopped, the console left open";
    EXPECT_EQ(console->close_code(), 1012u);
    console = std::make_unique<UiClient>(ui_on(two, token));
    ASSERT_TRUE(console->wait_for("broker.hello", 30s));
    ASSERT_TRUE(replay(*console, machine.id, terminal, stream));
    ASSERT_TRUE(stream.read_until(*console, "END-OF-42")) << stream.gap;
  }
  // Every line of every burst, once, in order.
  std::string expected;
  for (int b = 1; b <= 40; ++b)
    for (int i = 1; i <= 1000; ++i) expected += std::to_string(b) + "-" + std::to_string(i) + "\n";
  EXPECT_NE(stream.bytes.find(expected), std::string::npos) << (whole ? "served whole" : "after the replay");
  RecordProperty("console_closed", whole ? "no" : "yes");
}

// Server 0 carries the daemon's node, 1 the console's, 2 neither.
std::string server_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"OfTheDaemonsNode", "OfTheConsolesNode", "OfNeither"};
  return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Servers, NatsServerKilled, ::testing::Values(0, 1, 2), server_name);

TEST_F(ClusterService, ASlowConsoleOnOneNodePausesTheDaemonOnAnother) {
  start_node(0);
  BrokerProcess& two = start_node(1);
  fs::path repo = make_repo(work_.path() / "repo");
  std::string flood;
  flood.reserve(24u << 20);
  for (std::size_t i = 0; flood.size() < (24u << 20); ++i) flood += "line-" + std::to_string(i) + "|";
  write_file(repo / "flood.txt", flood);
  auto machine = add_machine_with_repo("alice", repo);
  auto token = add_ui("alice");
  UiClient console(ui_on(two, token));
  ASSERT_TRUE(console.wait_for("broker.hello"));
  start_daemon(machine);
  ASSERT_TRUE(wait_machine(console, machine.id, true));
  std::string workspace = workspace_of(console, machine);
  std::string terminal = open_terminal(console, machine, workspace);
  ASSERT_FALSE(terminal.empty());
  type(console, machine, terminal, 0, "stty -onlcr; cat flood.txt; echo; echo END-OF-$((6*7))");
  OutputStream stream;
  ASSERT_TRUE(stream.read_until(console, "line-0|")) << stream.gap;

  // The console stops reading for a while (shorter than the stall that would end it): far
  // more than its send queue holds is produced meanwhile, unless the daemon is held back.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(stream.read_until(console, "END-OF-42")) << stream.gap << stream.ended << "\n"
                                                      << two.process().stdout_text();
  EXPECT_NE(stream.bytes.find(flood), std::string::npos) << "the flood did not arrive whole";
  EXPECT_EQ(two.process().stdout_text().find("send queue full"), std::string::npos);
  // Still connected: it is answered.
  EXPECT_FALSE(workspace_of(console, machine).empty());
}

}  // namespace
}  // namespace nolva::testing
