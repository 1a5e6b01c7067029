#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "terminal/terminal.hpp"
#include "workspace/workspace.hpp"

namespace nolva::terminal::test {

using namespace std::chrono_literals;

/// Sets (or unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Standard output (where log lines go) into a file for a scope.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::string path =
        (std::filesystem::temp_directory_path() / "terminal_test_stdout_XXXXXX").string();
    file_ = ::mkstemp(path.data());
    path_ = path;
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(file_, 1);
  }
  ~CapturedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    // GoogleTest reports failures on standard output too: give them back, with the log
    // lines around them, rather than let them go with the file.
    if (::testing::Test::HasFailure()) {
      std::string captured = text();
      for (std::size_t at = 0; at < captured.size();) {
        ssize_t n = ::write(1, captured.data() + at, captured.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
    ::close(saved_);
    ::close(file_);
    ::unlink(path_.c_str());
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string text() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  bool has_line(std::string_view line) const {
    std::string all = "\n" + text();
    return all.find("\n" + std::string(line) + "\n") != std::string::npos;
  }
  bool has_line_starting(std::string_view prefix) const {
    std::string all = "\n" + text();
    return all.find("\n" + std::string(prefix)) != std::string::npos;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

/// Plays the broker loop's part: every event goes through `envelope_for_event` exactly
/// once, in channel order, and what would be sent is kept.
class Loop {
 public:
  Loop(TerminalSupervisor& supervisor, TerminalEventReceiver& events)
      : supervisor_(supervisor), events_(events) {}

  /// Turns until `done` holds; fails after a generous deadline, showing what came.
  ::testing::AssertionResult run_until(const std::function<bool()>& done, std::string_view what,
                                       std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        auto failure = ::testing::AssertionFailure()
                       << "gave up waiting for " << what << "; sent so far:";
        for (const auto& [id, text] : output_) {
          failure << "\n  output of " << id << " (last 400 bytes): "
                  << text.substr(text.size() > 400 ? text.size() - 400 : 0);
        }
        failure << "\n  " << sent.size() << " envelopes";
        return failure;
      }
      auto taken = events_.recv_for(20ms);
      if (taken) send(std::move(*taken));
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult wait_for_output(const std::string& terminal, std::string_view text) {
    return run_until([&] { return output(terminal).find(text) != std::string::npos; },
                     "output \"" + std::string(text) + "\" from " + terminal);
  }
  ::testing::AssertionResult wait_for_exit(const std::string& terminal) {
    return run_until([&] { return exited(terminal); }, "terminal.exited of " + terminal);
  }

  void send(TerminalEvent event) {
    auto envelope = supervisor_.envelope_for_event(std::move(event));
    if (auto* out = std::get_if<protocol::TerminalOutput>(&envelope.content)) {
      std::string& text = output_[out->terminal_id];
      // Numbering is contiguous per terminal: each message starts where the last ended.
      if (out->seq != text.size()) {
        ADD_FAILURE() << "output of " << out->terminal_id << " numbered " << out->seq << " after "
                      << text.size() << " bytes";
      }
      text += out->data;
    } else if (auto* exit = std::get_if<protocol::TerminalExited>(&envelope.content)) {
      exits_[exit->terminal_id] = exit->exit_code;
      output_at_exit_[exit->terminal_id] = output(exit->terminal_id);
    }
    sent.push_back(std::move(envelope));
  }

  std::string output(const std::string& terminal) const {
    auto it = output_.find(terminal);
    return it == output_.end() ? std::string() : it->second;
  }
  bool exited(const std::string& terminal) const { return exits_.contains(terminal); }
  std::optional<std::int32_t> exit_code(const std::string& terminal) const {
    auto it = exits_.find(terminal);
    return it == exits_.end() ? std::nullopt : it->second;
  }
  /// What had been sent for `terminal` when its terminal.exited was sent.
  std::string output_at_exit(const std::string& terminal) const {
    auto it = output_at_exit_.find(terminal);
    return it == output_at_exit_.end() ? std::string() : it->second;
  }
  /// The first sent envelope whose content is a `T` matching `match`.
  template <class T>
  const protocol::Envelope* find_sent(const std::function<bool(const T&)>& match) const {
    for (const auto& envelope : sent) {
      if (auto* body = std::get_if<T>(&envelope.content); body != nullptr && match(*body)) {
        return &envelope;
      }
    }
    return nullptr;
  }

  std::vector<protocol::Envelope> sent;

 private:
  TerminalSupervisor& supervisor_;
  TerminalEventReceiver& events_;
  std::map<std::string, std::string> output_;
  std::map<std::string, std::optional<std::int32_t>> exits_;
  std::map<std::string, std::string> output_at_exit_;
};

/// Runs `call` and fails the whole test program if it has not returned within a generous
/// deadline: a call that blocks would otherwise hang the suite.
inline void must_return(const std::function<void()>& call, std::string_view what) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "FATAL: %.*s did not return: the loop would be frozen\n",
                 static_cast<int>(what.size()), what.data());
    std::_Exit(1);
  }
  done.get();
}

using nolva::test::TempDir;

inline protocol::Envelope to_all_uis(std::string id, protocol::MessageContent content) {
  return protocol::Envelope{1, std::move(id), protocol::route::AllUserUis{}, std::move(content)};
}

/// A supervisor for machine "m1" with one workspace (a fresh directory) and /bin/sh as the
/// shell, driven by a `Loop`. The supervisor is built on first use, so a test can adjust
/// `options_` first.
class Terminals : public ::testing::Test {
 protected:
  static constexpr std::string_view kMachine = "m1";

  Terminals() {
    auto [tx, rx] = platform::Channel<TerminalEvent>::make();
    sender_ = std::move(tx);
    receiver_ = std::move(rx);
    options_.clock = [this] { return now_; };
  }

  TerminalSupervisor& supervisor() {
    if (!supervisor_) {
      supervisor_ = std::make_unique<TerminalSupervisor>(
          std::string(kMachine), std::vector<std::filesystem::path>{root_.path()}, sender_,
          options_);
      loop_ = std::make_unique<Loop>(*supervisor_, receiver_);
    }
    return *supervisor_;
  }
  Loop& loop() {
    supervisor();
    return *loop_;
  }
  std::string workspace() const { return workspace::workspace_id(kMachine, root_.path()); }

  /// Sends a create request and returns the new terminal's id once terminal.created is sent.
  std::string create(std::uint16_t cols = 80, std::uint16_t rows = 24) {
    std::string request = "req_" + std::to_string(++requests_);
    supervisor().handle_command({TerminalCommand::Create{request, workspace(), cols, rows}});
    std::string id;
    EXPECT_TRUE(loop().run_until(
        [&] {
          auto* sent = loop().find_sent<protocol::TerminalCreated>(
              [&](const protocol::TerminalCreated& c) { return c.request_id == request; });
          if (sent != nullptr) id = std::get<protocol::TerminalCreated>(sent->content).terminal_id;
          return sent != nullptr;
        },
        "terminal.created for " + request));
    return id;
  }

  /// The envelope sent with this id, waiting for it.
  std::optional<protocol::Envelope> wait_for_envelope(const std::string& id) {
    std::optional<protocol::Envelope> found;
    EXPECT_TRUE(loop().run_until(
        [&] {
          for (const auto& e : loop().sent) {
            if (e.id == id) found = e;
          }
          return found.has_value();
        },
        "envelope " + id));
    return found;
  }

  void type(const std::string& terminal, std::uint64_t seq, std::string text) {
    supervisor().handle_command({TerminalCommand::Input{terminal, std::move(text), seq}});
  }

  void drop_supervisor() {
    loop_.reset();
    supervisor_.reset();
  }

  TempDir root_;
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  TerminalOptions options_;
  TerminalEventSender sender_;
  TerminalEventReceiver receiver_;
  std::unique_ptr<TerminalSupervisor> supervisor_;
  std::unique_ptr<Loop> loop_;
  int requests_ = 0;
};

}  // namespace nolva::terminal::test
