// nolva-broker's commands in-process against a real NATS server on loopback: a state folder's
// accounts imported into the cluster, `list --cluster` weighing presence against the nodes'
// liveness, and the bus's password kept out of everything the commands print.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "broker/detail/accounts.hpp"
#include "broker/detail/cluster_accounts.hpp"
#include "broker/detail/cluster_records.hpp"
#include "bus/bus.hpp"
#include "support/files.hpp"
#include "support/nats_cluster.hpp"
#include "support/temp_dir.hpp"

namespace nolva::broker {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The first line of `text` that holds `what`, or empty.
std::string line_with(const std::string& text, const std::string& what) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(what) != std::string::npos) return line;
  return {};
}

class ClusterCommands : public ::testing::Test {
 protected:
  // One server is enough for the commands (the buckets fall back to one replica), and quick.
  static void SetUpTestSuite() { nats_ = new test::NatsCluster(1); }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }

  void SetUp() override {
    bus::NatsOptions options;
    options.servers = nats_->urls();
    options.name = "test";
    auto connected = bus::connect_nats(loop_, options, {});
    ASSERT_TRUE(connected) << connected.error().message();
    bus_ = std::move(*connected);
  }

  // "{state}", "{config}" and "{cluster}" stand for the test's folders and the server's URL.
  Outcome run(Args args) const {
    for (auto& arg : args) {
      if (arg == "{state}") arg = state().string();
      if (arg == "{config}") arg = (dir_.path() / "config").string();
      if (arg == "{cluster}") arg = nats_->url(0);
    }
    std::ostringstream out, err;
    Outcome result;
    result.status = run_command_line(args, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
  }
  fs::path state() const { return dir_.path() / "state"; }

  // A machine and a console token made in the state folder, as a one-node broker has them.
  std::string local_machine(const std::string& user, const std::string& name) {
    Outcome r = run({"add-machine", "--user", user, "--name", name, "--state", "{state}", "--nolva-config", "{config}",
                     "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  std::string local_token(const std::string& user) {
    Outcome r = run({"add-ui", "--user", user, "--state", "{state}"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto at = r.err.find("ui_");
    return at == std::string::npos ? std::string() : r.err.substr(at, 19);
  }
  detail::Accounts local_accounts() const {
    auto read = detail::StateDir(state()).read();
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : detail::Accounts{};
  }

  // The cluster's buckets, written as the nodes write them.
  std::unique_ptr<bus::Bucket> bucket(const bus::BucketOptions& options) {
    auto opened = detail::open_bucket(*bus_, options);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }
  // Writes `value` under `key`, or erases the key when there is none; once the server took it.
  void put(bus::Bucket& bucket, const std::string& key, std::optional<std::string> value) {
    std::optional<std::optional<bus::BusError>> result;
    auto done = [&](std::optional<bus::BusError> error) { result = std::move(error); };
    if (value) {
      bucket.put(key, *value, done);
    } else {
      bucket.erase(key, done);
    }
    loop_.restart();
    auto busy = boost::asio::make_work_guard(loop_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result && std::chrono::steady_clock::now() < deadline) loop_.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(result) << "no answer to the write of " << key;
    ASSERT_FALSE(*result) << (*result)->message();
  }
  std::optional<std::string> value_of(bus::Bucket& bucket, const std::string& key) {
    auto entry = bucket.get(key);
    EXPECT_TRUE(entry) << entry.error().message();
    if (!entry || !*entry || (*entry)->deleted) return std::nullopt;
    return (*entry)->value;
  }

  static test::NatsCluster* nats_;
  test::TempDir dir_;
  boost::asio::io_context loop_;
  std::unique_ptr<bus::Bus> bus_;
};

test::NatsCluster* ClusterCommands::nats_ = nullptr;

TEST_F(ClusterCommands, ImportCopiesTheStateFolderDigestsAndSkipsWhatTheClusterHolds) {
  std::string laptop = local_machine("alice", "laptop");
  std::string alice_ui = local_token("alice");
  std::string bob_ui = local_token("bob");

  Outcome first = run({"import", "--state", "{state}", "--cluster", "{cluster}"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, "imported machine " + laptop + " user=alice name=laptop\n" +
                           "imported ui " + alice_ui + " user=alice\n" +
                           "imported ui " + bob_ui + " user=bob\n");

  // The very records, digests and creation times included: no credential or token changes.
  auto accounts = bucket(detail::accounts_bucket_options());
  ASSERT_TRUE(accounts);
  detail::Accounts local = local_accounts();
  ASSERT_EQ(local.machines().size(), 1u);
  ASSERT_EQ(local.ui_tokens().size(), 2u);
  for (const auto& m : local.machines())
    EXPECT_EQ(value_of(*accounts, detail::machine_account_key(m.machine_id)), detail::encode_record(m));
  for (const auto& t : local.ui_tokens())
    EXPECT_EQ(value_of(*accounts, detail::token_account_key(t.token_id)), detail::encode_record(t));

  // list --cluster shows them as list --state does.
  Outcome cluster_list = run({"list", "--cluster", "{cluster}"});
  Outcome state_list = run({"list", "--state", "{state}"});
  ASSERT_EQ(cluster_list.status, 0) << cluster_list.err;
  for (const std::string& id : {laptop, alice_ui, bob_ui}) {
    std::string expected = line_with(state_list.out, id);
    if (id == laptop) expected.insert(expected.find(" created="), " offline");
    EXPECT_EQ(line_with(cluster_list.out, id), expected);
  }

  // Again, with one more machine since: what is there is skipped and said so.
  std::string desktop = local_machine("alice", "desktop");
  Outcome again = run({"import", "--state", "{state}", "--cluster", "{cluster}"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, "skipped machine " + laptop + " user=alice name=laptop (already in the cluster)\n" +
                           "imported machine " + desktop + " user=alice name=desktop\n" +
                           "skipped ui " + alice_ui + " user=alice (already in the cluster)\n" +
                           "skipped ui " + bob_ui + " user=bob (already in the cluster)\n");
}

TEST_F(ClusterCommands, ImportNeverOverwritesADifferentRecordAndThenWritesNothing) {
  std::string machine = local_machine("alice", "laptop");
  std::string token = local_token("alice");
  detail::Accounts local = local_accounts();
  ASSERT_EQ(local.machines().size(), 1u);
  ASSERT_EQ(local.ui_tokens().size(), 1u);

  struct Case {
    std::string name;
    std::string key;
    std::string there;  // what the cluster holds under the key
  };
  detail::MachineRecord other_machine = local.machines()[0];
  other_machine.user_id = "mallory";
  detail::UiTokenRecord other_token = local.ui_tokens()[0];
  other_token.token_sha256 = std::string(64, '0');
  const Case cases[] = {
      {"another user's machine", detail::machine_account_key(machine), detail::encode_record(other_machine)},
      {"another digest for the token", detail::token_account_key(token), detail::encode_record(other_token)},
      {"a record that cannot be read", detail::machine_account_key(machine), "{\"machineId\":"},
  };
  auto accounts = bucket(detail::accounts_bucket_options());
  ASSERT_TRUE(accounts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(*accounts, c.key, c.there);
    std::string id = c.key == detail::machine_account_key(machine) ? machine : token;
    std::string other_key =
        id == machine ? detail::token_account_key(token) : detail::machine_account_key(machine);

    Outcome r = run({"import", "--state", "{state}", "--cluster", "{cluster}"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nolva-broker: the cluster holds a different record under " + id + "; nothing imported\n");
    EXPECT_EQ(value_of(*accounts, c.key), c.there) << "the cluster's record stays";
    EXPECT_EQ(value_of(*accounts, other_key), std::nullopt) << "nothing else was written";

    put(*accounts, c.key, std::nullopt);
  }
}

TEST_F(ClusterCommands, ListShowsOnlineOnlyMachinesWhoseNodeIsAlive) {
  auto accounts = bucket(detail::accounts_bucket_options());
  auto presence = bucket(detail::presence_bucket_options());
  auto nodes = bucket(detail::nodes_bucket_options());
  ASSERT_TRUE(accounts && presence && nodes);
  // "alive" writes its liveness key as a node does; "gone" never did, or its key has expired.
  put(*nodes, "alive", R"({"node":"alive"})");

  struct Case {
    std::string machine;
    std::optional<std::string> node;  // the node presence names for it, if any
    std::string shown;
  };
  const Case cases[] = {
      {"mach_00000000000000a1", "alive", "online"},
      {"mach_00000000000000a2", "gone", "offline"},
      {"mach_00000000000000a3", std::nullopt, "offline"},
  };
  for (const auto& c : cases) {
    put(*accounts, detail::machine_account_key(c.machine),
        detail::encode_record(detail::MachineRecord{c.machine, "carol", "box", std::string(64, 'a'),
                                                    "2026-12-18T09:00:00Z"}));
    if (c.node)
      put(*presence, detail::machine_key(c.machine),
          detail::encode_presence_value(detail::MachinePresenceValue{
              "carol", c.machine, *c.node, "conn_" + *c.node + "_0123456789abcdef", "2026-12-18T09:00:01Z"}));
  }
  Outcome r = run({"list", "--cluster", "{cluster}"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(line_with(r.out, c.machine),
              "machine " + c.machine + " user=carol name=box " + c.shown + " created=2026-12-18T09:00:00Z");
  }
}

TEST_F(ClusterCommands, TheBusPasswordIsNeverPrinted) {
  const std::string secret = "hunter2";
  const std::string warning =
      "nolva-broker: warning: a --cluster URL carries a password or token, which every local user can read in "
      "the process list; give the bus's credentials with --cluster-credentials FILE instead\n";
  std::string reachable = nats_->url(0);
  reachable.insert(reachable.find("://") + 3, "nolva:" + secret + "@");
  struct Case {
    Args args;
    int status;
    std::string err_starts;  // the rest of standard error is free, but for the secret
  };
  const Case cases[] = {
      // Refused as usage, the URL shown without its secret.
      {{"list", "--cluster", "nolva:" + secret + "@h1:4222"}, 2,
       "nolva-broker: --cluster wants nats:// or tls:// URLs separated by commas, not ***@h1:4222\n"},
      {{"serve", "--cluster", "nats://h1:4222,nats:/" + secret + "@h2:4222", "--node", "n1"}, 2,
       "nolva-broker: --cluster wants nats:// or tls:// URLs separated by commas, not nats://h1:4222,***@h2:4222\n"},
      // Warned at start, once, whatever follows.
      {{"serve", "--cluster", "nats://nolva:" + secret + "@h1:4222"}, 2,
       warning + "nolva-broker: --cluster needs --node ID, the node's own id in the cluster\n"},
      {{"revoke", "--ui", "ui_x", "--cluster", "nats://" + secret + "@127.0.0.1:1"}, 1,
       warning + "nolva-broker: cannot reach the bus: "},
      // A password holding the characters that end a user or a host elsewhere.
      {{"list", "--cluster", "nats://nolva:" + secret + "/x@127.0.0.1:1,tls://u:p@" + secret + "@127.0.0.1:2"}, 1,
       warning + "nolva-broker: cannot reach the bus: "},
      // A server that takes no password lets the command through: the warning alone.
      {{"list", "--cluster", reachable}, 0, warning},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err_starts));
    if (c.status == 0) {
      EXPECT_EQ(r.err, c.err_starts);
    }
    EXPECT_THAT(r.err, Not(HasSubstr(secret)));
    EXPECT_THAT(r.out, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace nolva::broker
