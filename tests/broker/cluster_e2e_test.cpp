// Two real nolva-broker nodes on a real three-server NATS cluster, all on loopback: a console on
// one node drives the daemon on the other, presence crosses, the newest connection of a
// machine wins across nodes. Accounts are each node's own file still, so the test copies the
// first node's to the second.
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
  BrokerProcess& start_node(int i) {
    std::string name = "n" + std::to_string(i + 1);
    nodes_.push_back(std::make_unique<BrokerProcess>(BrokerProcess::Options{
        NOLVA_BROKER_BINARY, work_.path() / ("state-" + name), work_.path() / ("home-" + name)}));
    BrokerProcess& node = *nodes_.back();
    EXPECT_TRUE(node.serve({"--cluster", nats_->url(i % nats_->size()), "--node", name}));
    return node;
  }

  // The first node's accounts, given to every other node (which reloads them).
  void share_accounts() {
    fs::path from = nodes_[0]->state() / "accounts.json";
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
      std::size_t before = nodes_[i]->reloads();
      fs::copy_file(from, nodes_[i]->state() / "accounts.json", fs::copy_options::overwrite_existing);
      EXPECT_TRUE(nodes_[i]->wait_reloads(before + 1));
    }
  }

  UiRequest ui_on(const BrokerProcess& node, const BrokerProcess::Token& token) {
    UiRequest r;
    r.port = node.port();
    r.headers["Authorization"] = "Bearer " + token.secret;
    return r;
  }
  UiRequest daemon_on(const BrokerProcess& node, const BrokerProcess::Machine& machine, const std::string& user) {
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
};

test::NatsCluster* ClusterService::nats_ = nullptr;

TEST_F(ClusterService, AConsoleOnOneNodeDrivesTheDaemonOnAnother) {
  BrokerProcess& one = start_node(0);
  BrokerProcess& two = start_node(1);
  fs::path home = work_.path() / "machine-home";
  fs::path repo = make_repo(work_.path() / "repo");
  write_daemon_config(home, {}, {repo});
  fs::remove(home / ".config/nolva/credentials.json");
  auto machine = one.add_machine("alice", home, "box");
  auto token = one.add_ui("alice");
  share_accounts();

  UiClient console(ui_on(two, token));
  ASSERT_TRUE(console.connected()) << console.refused_status();
  ASSERT_TRUE(console.wait_for("broker.hello"));
  RunningDaemon::Options options;
  options.home = home;
  daemons_.push_back(std::make_unique<RunningDaemon>(std::move(options)));
  ASSERT_TRUE(wait_machine(console, machine.id, true)) << two.process().stdout_text();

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
  auto machine = one.add_machine("alice", work_.path() / "machine-home", "box");
  auto token = one.add_ui("alice");
  share_accounts();
  UiClient console(ui_on(one, token));
  ASSERT_TRUE(console.wait_for("broker.hello"));

  UiClient first(daemon_on(one, machine, "alice"));
  ASSERT_TRUE(first.connected()) << first.refused_status();
  ASSERT_TRUE(wait_machine(console, machine.id, true));
  UiClient second(daemon_on(two, machine, "alice"));
  ASSERT_TRUE(second.connected()) << second.refused_status();
  EXPECT_TRUE(first.wait_closed(10s));
  EXPECT_EQ(first.close_code(), 1000u);
  EXPECT_THAT(one.process().stdout_text(), ::testing::HasSubstr("daemon replaced"));

  // The console on the first node reaches the newer connection on the second.
  console.send(snapshot_request(machine.id, "snap-2"));
  auto relayed = second.read(10s);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->at("content").at("requestId").as_string(), "snap-2");
}

}  // namespace
}  // namespace nolva::testing
