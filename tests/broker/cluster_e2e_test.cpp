// Two real nolva-broker nodes on a real three-server NATS cluster, all on loopback: machines
// and tokens added through the cluster, a console on one node driving the daemon on the
// other, presence across nodes, the newest connection of a machine winning across nodes, a
// revocation on one node closing a console on the other.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/ws_client.hpp"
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
  static void SetUpTestSuite() { nats_ = new test::NatsCluster(3); }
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

  static bool wait_machine(UiClient& client, const std::string& machine, bool online) {
    for (;;) {
      auto list = client.wait_for("broker.machines");
      if (!list) return false;
      for (const auto& m : list->at("content").at("machines").as_array())
        if (m.at("machineId").as_string() == machine && m.at("online").as_bool() == online) return true;
    }
  }

  static test::NatsCluster* nats_;
  test::TempDir work_;
  std::vector<std::unique_ptr<BrokerProcess>> nodes_;
  std::vector<std::unique_ptr<RunningDaemon>> daemons_;
  int machines_ = 0;
  int tokens_ = 0;
};

test::NatsCluster* ClusterService::nats_ = nullptr;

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
  EXPECT_TRUE(console.wait_closed());
  EXPECT_EQ(console.close_code(), 1008u);
  UiClient refused(ui_on(two, token));
  EXPECT_EQ(refused.refused_status(), 401u);

  revoked = one.tool({"revoke", "--machine", machine.id, "--cluster", cluster_urls()});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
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
  EXPECT_TRUE(console->wait_closed());
  UiClient again(browser);
  EXPECT_EQ(again.refused_status(), 401u);
}

}  // namespace
}  // namespace nolva::testing
