// nolva-broker's command line in-process: each command's output, errors and exit status
// against a temporary state folder and configuration folder. serve itself runs as a process
// in the end-to-end tests.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nolva::broker {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using Args = std::vector<std::string>;

const std::string kUsage =
    "usage:\n"
    "  nolva-broker serve [--listen HOST:PORT] [--public-url URL] [--tls-cert PEM --tls-key PEM]\n"
    "                     [--state DIR] [--insecure-listen] [--max-connections N]\n"
    "                     [--max-connections-per-user N] [--max-handshakes-per-address N]\n"
    "                     [--proxy-protocol]\n"
    "                     [--cluster URL[,URL...] --node ID [--cluster-credentials FILE]\n"
    "                      [--cluster-ca PEM]]\n"
    "  nolva-broker add-machine --user USER [--name NAME] [--broker-url URL] [--state DIR]\n"
    "                           [--nolva-config DIR] [--force] [CLUSTER]\n"
    "  nolva-broker add-ui --user USER [--public-url URL] [--state DIR] [CLUSTER]\n"
    "  nolva-broker list [--state DIR] [CLUSTER]\n"
    "  nolva-broker revoke (--machine ID | --ui ID) [--state DIR] [CLUSTER]\n"
    "  nolva-broker import --cluster URL[,URL...] [--cluster-credentials FILE] [--cluster-ca PEM]\n"
    "                      [--state DIR]\n"
    "where CLUSTER is --cluster URL[,URL...] [--cluster-credentials FILE] [--cluster-ca PEM]:\n"
    "the cluster's accounts on its NATS servers instead of the state folder's.\n"
    "The bus's credentials go in FILE (a NATS .creds file), never in a URL: the command line\n"
    "is visible to every local user.\n";

const std::string kSecretHelp =
    "The bus's credentials go in FILE (a NATS .creds file), never in a URL: the command line\n"
    "is visible to every local user.\n";
const std::string kClusterHelp =
    "where CLUSTER is --cluster URL[,URL...] [--cluster-credentials FILE] [--cluster-ca PEM]:\n"
    "the cluster's accounts on its NATS servers instead of the state folder's.\n" +
    kSecretHelp;

const std::string kServeHelp =
    "usage:\n"
    "  nolva-broker serve [--listen HOST:PORT] [--public-url URL] [--tls-cert PEM --tls-key PEM]\n"
    "                     [--state DIR] [--insecure-listen] [--max-connections N]\n"
    "                     [--max-connections-per-user N] [--max-handshakes-per-address N]\n"
    "                     [--proxy-protocol]\n"
    "                     [--cluster URL[,URL...] --node ID [--cluster-credentials FILE]\n"
    "                      [--cluster-ca PEM]]\n"
    "\n"
    "Serves daemons on /daemon and consoles on /ui and /, from the state folder DIR\n"
    "(default: $XDG_STATE_HOME/nolva-broker, else ~/.local/state/nolva-broker).\n"
    "With --cluster, serves as node ID of a cluster of brokers sharing the NATS servers at\n"
    "URL (nats:// or tls://, JetStream enabled); every node serves every user.\n"
    "With --proxy-protocol, every connection must begin with the PROXY protocol header (v1 or\n"
    "v2) of a TCP load balancer, whose client's address then counts; let only it reach the port.\n" +
    kSecretHelp;
const std::string kAddMachineHelp =
    "usage:\n"
    "  nolva-broker add-machine --user USER [--name NAME] [--broker-url URL] [--state DIR]\n"
    "                           [--nolva-config DIR] [--force] [CLUSTER]\n"
    "\n"
    "Registers a machine for USER and prints its id; writes the daemon's credentials.json and\n"
    "the broker URL into its settings.json (--nolva-config, default ~/.config/nolva).\n" +
    kClusterHelp;
const std::string kAddUiHelp =
    "usage:\n"
    "  nolva-broker add-ui --user USER [--public-url URL] [--state DIR] [CLUSTER]\n"
    "\n"
    "Makes a console token for USER and prints the login link that carries it; the token is\n"
    "shown this once and valid until revoked.\n" +
    kClusterHelp;
const std::string kListHelp =
    "usage:\n"
    "  nolva-broker list [--state DIR] [CLUSTER]\n"
    "\n"
    "Lists the users, the machines (online or offline while a broker serves the folder) and\n"
    "the console tokens.\n" +
    kClusterHelp;
const std::string kRevokeHelp =
    "usage:\n"
    "  nolva-broker revoke (--machine ID | --ui ID) [--state DIR] [CLUSTER]\n"
    "\n"
    "Removes a machine or a console token; a serving broker closes what rests on it.\n" +
    kClusterHelp;
const std::string kImportHelp =
    "usage:\n"
    "  nolva-broker import --cluster URL[,URL...] [--cluster-credentials FILE] [--cluster-ca PEM]\n"
    "                      [--state DIR]\n"
    "\n"
    "Copies the state folder's machines and console tokens into the cluster's accounts, to move\n"
    "a one-node broker to a cluster. Only their digests are copied, so every daemon's credential\n"
    "and every login link keeps working; browsers log in again. A record the cluster already\n"
    "holds is skipped; one it holds different under the same id stops the import before\n"
    "anything is written.\n" +
    kSecretHelp;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class BrokerCommandLine : public ::testing::Test {
 protected:
  // "{state}" and "{config}" stand for the test's two folders.
  Outcome run(Args args) const {
    for (auto& arg : args) {
      if (arg == "{state}") arg = state().string();
      if (arg == "{config}") arg = config().string();
    }
    std::ostringstream out, err;
    Outcome result;
    result.status = run_command_line(args, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
  }
  std::string with_paths(std::string text) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{state}", state().string()},
                              {"{config}", config().string()}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    }
    return text;
  }
  fs::path state() const { return dir_.path() / "state"; }
  fs::path config() const { return dir_.path() / "config"; }

 private:
  test::TempDir dir_;
};

TEST_F(BrokerCommandLine, HelpUsageErrorsAndRefusals) {
  struct Case {
    Args args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string e = "nolva-broker: ";
  const Case cases[] = {
      {{}, 2, "", e + "a command is required\n" + kUsage},
      {{"--help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"frobnicate", "--help"}, 2, "", e + "unknown command: frobnicate\n" + kUsage},
      // A command's --help, wherever it stands, and before anything is checked or done.
      {{"serve", "--help"}, 0, kServeHelp, ""},
      {{"serve", "--listen", "nowhere", "-h"}, 0, kServeHelp, ""},
      {{"add-machine", "--help"}, 0, kAddMachineHelp, ""},
      {{"add-machine", "--user", "alice", "--state", "{state}", "--help"}, 0, kAddMachineHelp, ""},
      {{"add-ui", "--help"}, 0, kAddUiHelp, ""},
      {{"list", "--bogus", "--help"}, 0, kListHelp, ""},
      {{"revoke", "-h"}, 0, kRevokeHelp, ""},
      {{"import", "--state", "{state}", "--help"}, 0, kImportHelp, ""},
      // Usage errors: the reason and the usage on standard error, status 2.
      {{"list", "--bogus"}, 2, "", e + "unknown argument: --bogus\n" + kUsage},
      {{"list", "--state"}, 2, "", e + "--state needs a value\n" + kUsage},
      {{"list", "--state", "a", "--state", "b"}, 2, "", e + "--state given twice\n" + kUsage},
      {{"serve", "--insecure-listen", "--force"}, 2, "", e + "unknown argument: --force\n" + kUsage},
      {{"serve", "--listen", "nowhere"}, 2, "", e + "--listen wants HOST:PORT\n" + kUsage},
      {{"serve", "--listen", "host:65536"}, 2, "", e + "--listen wants HOST:PORT, not host:65536\n" + kUsage},
      {{"serve", "--listen", ":80"}, 2, "", e + "--listen wants HOST:PORT, not :80\n" + kUsage},
      {{"serve", "--max-connections", "0"}, 2, "",
       e + "--max-connections wants a positive whole number, not 0\n" + kUsage},
      {{"serve", "--max-connections-per-user", "5x"}, 2, "",
       e + "--max-connections-per-user wants a positive whole number, not 5x\n" + kUsage},
      // A node of a cluster: its bus and its id go together.
      {{"serve", "--cluster", "nats://h1:4222"}, 2, "",
       e + "--cluster needs --node ID, the node's own id in the cluster\n" + kUsage},
      {{"serve", "--node", "n1"}, 2, "", e + "--node goes with --cluster\n" + kUsage},
      {{"serve", "--cluster-ca", "ca.pem"}, 2, "", e + "--cluster-ca goes with --cluster\n" + kUsage},
      {{"serve", "--cluster-credentials", "n.creds"}, 2, "", e + "--cluster-credentials goes with --cluster\n" + kUsage},
      {{"serve", "--cluster", "nats://h1:4222", "--node", "n.1"}, 2, "",
       e + "--node wants 1 to 32 letters, digits or '-', not n.1\n" + kUsage},
      {{"serve", "--cluster", "nats://h1:4222", "--node", ""}, 2, "",
       e + "--node wants 1 to 32 letters, digits or '-', not \n" + kUsage},
      {{"serve", "--cluster", "h1:4222", "--node", "n1"}, 2, "",
       e + "--cluster wants nats:// or tls:// URLs separated by commas, not h1:4222\n" + kUsage},
      {{"serve", "--cluster", "nats://h1:4222,,tls://h2:4222", "--node", "n1"}, 2, "",
       e + "--cluster wants nats:// or tls:// URLs separated by commas, not nats://h1:4222,,tls://h2:4222\n" + kUsage},
      {{"serve", "--cluster", "nats://", "--node", "n1"}, 2, "",
       e + "--cluster wants nats:// or tls:// URLs separated by commas, not nats://\n" + kUsage},
      {{"add-ui", "--user", "alice", "--cluster-ca", "ca.pem"}, 2, "", e + "--cluster-ca goes with --cluster\n" + kUsage},
      {{"list", "--cluster", "h1"}, 2, "",
       e + "--cluster wants nats:// or tls:// URLs separated by commas, not h1\n" + kUsage},
      {{"add-machine", "--name", "box"}, 2, "", e + "add-machine needs --user USER\n" + kUsage},
      {{"import", "--state", "{state}"}, 2, "",
       e + "import needs --cluster URL[,URL...], the cluster to import into\n" + kUsage},
      {{"import", "--force", "--cluster", "nats://h1:4222"}, 2, "", e + "unknown argument: --force\n" + kUsage},
      {{"add-ui"}, 2, "", e + "add-ui needs --user USER\n" + kUsage},
      {{"revoke", "--state", "{state}"}, 2, "",
       e + "revoke needs exactly one of --machine ID and --ui ID\n" + kUsage},
      {{"revoke", "--machine", "m", "--ui", "u"}, 2, "",
       e + "revoke needs exactly one of --machine ID and --ui ID\n" + kUsage},
      // Refusals: the reason alone, status 1.
      {{"add-machine", "--user", "bad user", "--state", "{state}"}, 1, "",
       e + "invalid user id (1 to 64 letters, digits, '.', '_', '-' or '@'): bad user\n"},
      {{"add-machine", "--user", "alice", "--name", "a\tb", "--state", "{state}"}, 1, "",
       e + "invalid machine name (1 to 100 characters, no control characters)\n"},
      {{"add-machine", "--user", "alice", "--name", "n", "--broker-url", "http://x", "--state", "{state}"}, 1, "",
       e + "--broker-url must be a ws:// or wss:// URL: http://x\n"},
      {{"add-ui", "--user", std::string(65, 'a'), "--state", "{state}"}, 1, "",
       e + "invalid user id (1 to 64 letters, digits, '.', '_', '-' or '@'): " + std::string(65, 'a') + "\n"},
      {{"add-ui", "--user", "alice", "--public-url", "ftp://x", "--state", "{state}"}, 1, "",
       e + "--public-url must be an http:// or https:// URL: ftp://x\n"},
      {{"revoke", "--machine", "mach_x", "--state", "{state}"}, 1, "", e + "no machine mach_x\n"},
      {{"revoke", "--ui", "ui_x", "--state", "{state}"}, 1, "", e + "no UI token ui_x\n"},
      // A folder without accounts is no one-node broker's: nothing to import, and the cluster
      // is not asked.
      {{"import", "--state", "{state}", "--cluster", "nats://127.0.0.1:1"}, 1, "",
       e + "no {state}/accounts.json: nothing to import\n"},
      // An empty state folder lists nothing.
      {{"list", "--state", "{state}"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, with_paths(c.out));
    EXPECT_EQ(r.err, with_paths(c.err));
  }
  // No NATS server answers there: refused, naming the servers tried.
  for (const Args& args : {Args{"revoke", "--ui", "ui_x", "--cluster", "nats://127.0.0.1:1"},
                           Args{"add-machine", "--user", "alice", "--nolva-config", "{config}", "--cluster",
                                "nats://127.0.0.1:1,tls://127.0.0.1:2"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("nolva-broker: cannot reach the bus: "));
    EXPECT_THAT(r.err, ::testing::HasSubstr("nats://127.0.0.1:1"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(config())) << "nothing refused writes the daemon's configuration";
  EXPECT_FALSE(fs::exists(state() / "accounts.json")) << "nothing refused writes the state";
}

TEST_F(BrokerCommandLine, AddListAndRevokeAgainstOneStateFolder) {
  Outcome machine = run({"add-machine", "--user", "alice", "--name", "laptop", "--broker-url",
                     "wss://broker.test/daemon", "--state", "{state}", "--nolva-config", "{config}"});
  ASSERT_EQ(machine.status, 0) << machine.err;
  EXPECT_EQ(machine.err, "");
  ASSERT_THAT(machine.out, MatchesRegex("mach_[0-9a-f]{16}\n"));
  std::string machine_id = machine.out.substr(0, machine.out.size() - 1);
  std::string credentials = test::read_file(config() / "credentials.json");
  EXPECT_THAT(credentials, ::testing::HasSubstr("\"machineId\": \"" + machine_id + "\""));
  EXPECT_THAT(test::read_file(config() / "settings.json"),
              ::testing::HasSubstr("\"brokerUrl\": \"wss://broker.test/daemon\""));
  struct stat st {};
  ASSERT_EQ(::stat((state() / "accounts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Outcome again = run({"add-machine", "--user", "alice", "--name", "laptop", "--state", "{state}",
                   "--nolva-config", "{config}"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, with_paths("nolva-broker: {config}/credentials.json already exists; give --force to replace it\n"));

  Outcome second = run({"add-machine", "--user", "bob", "--name", "box", "--state", "{state}",
                    "--nolva-config", "{config}", "--force"});
  ASSERT_EQ(second.status, 0) << second.err;
  std::string second_id = second.out.substr(0, second.out.size() - 1);
  EXPECT_NE(second_id, machine_id);

  Outcome ui = run({"add-ui", "--user", "alice", "--public-url", "https://broker.test/", "--state", "{state}"});
  ASSERT_EQ(ui.status, 0) << ui.err;
  EXPECT_THAT(ui.out, MatchesRegex("https://broker\\.test/login\\?token=[0-9a-f]{64}\n"));
  ASSERT_THAT(ui.err, MatchesRegex("console token ui_[0-9a-f]{16} for alice \\(valid until revoked\\)\n"));
  std::string token_id = ui.err.substr(14, 19);
  EXPECT_EQ(test::read_file(state() / "accounts.json").find(ui.out.substr(32, 64)), std::string::npos)
      << "the token itself is never stored";

  const std::string stamp = "created=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n";
  Outcome list = run({"list", "--state", "{state}"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  EXPECT_THAT(list.out, MatchesRegex("user alice\nuser bob\n"
                                     "machine " + machine_id + " user=alice name=laptop " + stamp +
                                     "machine " + second_id + " user=bob name=box " + stamp +
                                     "ui " + token_id + " user=alice " + stamp));

  Outcome revoked = run({"revoke", "--machine", machine_id, "--state", "{state}"});
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(revoked.out, "revoked " + machine_id + "\n");
  EXPECT_EQ(revoked.err, "");
  Outcome twice = run({"revoke", "--machine", machine_id, "--state", "{state}"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "nolva-broker: no machine " + machine_id + "\n");
  Outcome token_revoked = run({"revoke", "--ui", token_id, "--state", "{state}"});
  EXPECT_EQ(token_revoked.status, 0);
  EXPECT_EQ(token_revoked.out, "revoked " + token_id + "\n");

  list = run({"list", "--state", "{state}"});
  EXPECT_THAT(list.out, MatchesRegex("user bob\nmachine " + second_id + " user=bob name=box " + stamp));
}

TEST_F(BrokerCommandLine, ADamagedStateFileIsNamedAndLeftAsItIs) {
  fs::create_directories(state());
  test::write_file(state() / "accounts.json", R"({"machines":[{"machineId":"m"}]})");
  const std::string why = "nolva-broker: failed to parse {state}/accounts.json: missing field `userId` in a machine\n";
  for (const Args& args : {Args{"list", "--state", "{state}"},
                           Args{"add-ui", "--user", "alice", "--state", "{state}"},
                           Args{"revoke", "--ui", "ui_1", "--state", "{state}"},
                           Args{"import", "--state", "{state}", "--cluster", "nats://127.0.0.1:1"}}) {
    SCOPED_TRACE(args[0]);
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, with_paths(why));
  }
  EXPECT_EQ(test::read_file(state() / "accounts.json"), R"({"machines":[{"machineId":"m"}]})");
}

}  // namespace
}  // namespace nolva::broker
