#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/fake_broker/fake_broker.hpp"
#include "support/fake_broker/wait.hpp"
#include "support/running_daemon.hpp"

namespace nolva::testing {

/// A daemon connected to an in-process test broker: a throwaway HOME with settings and
/// credentials that match the broker, the fake codex first on PATH.
class DaemonTest : public ::testing::Test {
 protected:
  /// Writes the configuration (with these registered roots) and starts `nolvad run`.
  void start(std::vector<std::filesystem::path> roots = {},
             std::vector<std::string> extra_arguments = {});

  /// Sends one envelope (as JSON text) from a user interface to the daemon.
  void send(const std::string& envelope_json) { broker_.send_text(envelope_json); }

  /// The next message the daemon sent whose content type is `type`, parsed.
  ::testing::AssertionResult next_of_type(const std::string& type, boost::json::value* out);
  /// The daemon's next message, whatever it is.
  ::testing::AssertionResult next_message(boost::json::value* out);

  /// A git repository with one commit and a file `hello.txt`.
  std::filesystem::path make_repo(const std::string& name);

  std::string workspace_id_of(const std::filesystem::path& root) const;

  /// Added to the daemon's environment by start().
  std::map<std::string, std::string> environment_;
  /// The command start() runs: "run" or "broker-smoke".
  std::string command_ = "run";
  TempDir home_;
  TempDir work_;
  nolva::test::FakeBroker broker_;
  std::unique_ptr<RunningDaemon> daemon_;
};

/// An envelope from a user interface: {"v":1,"id":id,"to":{"kind":"daemon",...},"content":c}.
std::string inbound(const std::string& id, const std::string& content_json);

}  // namespace nolva::testing
