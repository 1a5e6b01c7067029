#include "e2e/daemon_fixture.hpp"

#include <cstdlib>

#include <boost/json/parse.hpp>

#include "workspace/workspace.hpp"

namespace nolva::testing {

namespace fs = std::filesystem;
namespace json = boost::json;
using nolva::test::BrokerEvent;

namespace {

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

void DaemonTest::start(std::vector<fs::path> roots, std::vector<std::string> extra_arguments) {
  const auto& o = broker_.options();
  write_daemon_config(home_.path(), {o.user_id, o.machine_id, o.credential}, roots);

  RunningDaemon::Options options;
  options.home = home_.path();
  options.arguments = {command_, "--broker-url", broker_.url()};
  options.arguments.insert(options.arguments.end(), extra_arguments.begin(),
                           extra_arguments.end());
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  options.environment["PATH"] = std::string(NOLVA_FAKE_BIN_DIR) + ":" + path;
  options.environment["SHELL"] = "/bin/sh";
  for (const auto& [k, v] : environment_) options.environment[k] = v;
  daemon_ = std::make_unique<RunningDaemon>(options);
  ASSERT_TRUE(nolva::test::wait_for(broker_, BrokerEvent::Kind::DaemonConnected));
}

::testing::AssertionResult DaemonTest::next_message(json::value* out) {
  BrokerEvent event;
  auto found = nolva::test::wait_for(broker_, BrokerEvent::Kind::DaemonText, &event);
  if (!found) return found;
  *out = json::parse(event.text);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DaemonTest::next_of_type(const std::string& type, json::value* out) {
  BrokerEvent event;
  auto found = nolva::test::wait_for(
      broker_, "a message of type " + type,
      [&](const BrokerEvent& e) {
        return e.kind == BrokerEvent::Kind::DaemonText &&
               e.text.find("\"type\":\"" + type + "\"") != std::string::npos;
      },
      &event);
  if (!found) return found;
  *out = json::parse(event.text);
  return ::testing::AssertionSuccess();
}

fs::path DaemonTest::make_repo(const std::string& name) {
  fs::path root = work_.path() / name;
  fs::create_directories(root);
  std::string git = "git -C '" + root.string() +
                    "' -c user.name=Test -c user.email=test@example.invalid ";
  run(git + "init -q -b main");
  write_file(root / "hello.txt", "hello\n");
  run(git + "add hello.txt");
  run(git + "commit -q -m first");
  return fs::canonical(root);
}

std::string DaemonTest::workspace_id_of(const fs::path& root) const {
  return workspace::workspace_id(broker_.options().machine_id, root);
}

std::string inbound(const std::string& id, const std::string& content_json) {
  return "{\"v\":1,\"id\":\"" + id +
         "\",\"to\":{\"kind\":\"daemon\",\"machineId\":\"machine-1\"},\"content\":" +
         content_json + "}";
}

}  // namespace nolva::testing
