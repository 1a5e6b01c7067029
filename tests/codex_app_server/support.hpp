#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "codex_app_server/codex_app_server.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "fakes/app_server_scenario.hpp"
#include "fakes/codex_scenario.hpp"
#include "support/temp_dir.hpp"

namespace nolva::codex_app_server::testing {

namespace fs = std::filesystem;
namespace json = boost::json;

/// The daemon ignores SIGPIPE, so a write to an app-server that has gone fails with EPIPE;
/// the tests run the same way.
inline const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using nolva::test::TempDir;

using nolva::test::read_file;
using nolva::test::write_file;

using nolva::test::process_gone;
using nolva::test::wait_until;

/// The fake app-server of tests/fakes with its files: the lines it read, its script, the
/// pids it started, and the daemon-side log of its standard error.
class FakeAppServer {
 public:
  explicit FakeAppServer(std::string scenario = "plain") : scenario_(std::move(scenario)) {
    stderr_log_ = ::open((dir_.path() / "stderr.log").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  ~FakeAppServer() {
    if (stderr_log_ >= 0) ::close(stderr_log_);
  }

  AppServerCommand command() const {
    AppServerCommand c;
    c.program = std::string(NOLVA_FAKE_BIN_DIR) + "/codex";
    c.env = {{fakes::app_server::env::kScenario, scenario_},
             {fakes::app_server::env::kLog, log_path().string()},
             {fakes::app_server::env::kScript, script_path().string()},
             {fakes::env::kPidFile, pid_path().string()}};
    c.log_fd = stderr_log_;
    return c;
  }

  /// One "<method>\t<action>" line per entry.
  void script(const std::vector<std::pair<std::string, std::string>>& lines) const {
    std::string text;
    for (const auto& [method, action] : lines) text += method + "\t" + action + "\n";
    write_file(script_path(), text);
  }

  /// Every line the fakes read, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = read_file(log_path());
    for (std::size_t start = 0; start < text.size();) {
      auto lf = text.find('\n', start);
      out.push_back(text.substr(start, lf - start));
      start = lf + 1;
    }
    return out;
  }
  /// The lines parsed.
  std::vector<json::value> messages() const {
    std::vector<json::value> out;
    for (const auto& line : lines()) out.push_back(json::parse(line));
    return out;
  }
  /// Every line naming `method`, parsed.
  std::vector<json::value> requests(std::string_view method) const {
    std::vector<json::value> out;
    for (auto& m : messages())
      if (m.is_object() && m.as_object().contains("method") && m.at("method").is_string() &&
          m.at("method").get_string() == method)
        out.push_back(m);
    return out;
  }
  bool has_log() const { return fs::exists(log_path()); }

  /// pids noted under `role` ("app-server", "helper").
  std::vector<pid_t> pids(std::string_view role) const {
    std::vector<pid_t> out;
    std::istringstream in(read_file(pid_path()));
    std::string r;
    long pid;
    while (in >> r >> pid)
      if (r == role) out.push_back(static_cast<pid_t>(pid));
    return out;
  }

  std::string stderr_text() const { return read_file(dir_.path() / "stderr.log"); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  fs::path log_path() const { return dir_.path() / "received.jsonl"; }
  fs::path script_path() const { return dir_.path() / "script.tsv"; }
  fs::path pid_path() const { return dir_.path() / "pids.txt"; }

  TempDir dir_;
  std::string scenario_;
  int stderr_log_ = -1;
};

}  // namespace nolva::codex_app_server::testing
