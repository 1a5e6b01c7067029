#include "support/running_daemon.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nolva::testing {

namespace fs = std::filesystem;

void write_daemon_config(const fs::path& home, const DaemonIdentity& identity,
                         const std::vector<fs::path>& roots,
                         const std::optional<std::string>& broker_url) {
  std::string settings = "{";
  if (broker_url) settings += "\"brokerUrl\":\"" + *broker_url + "\",";
  settings += "\"environment\":\"development\",\"logLevel\":\"info\",\"registeredWorkspaceRoots\":[";
  for (std::size_t i = 0; i < roots.size(); ++i) {
    settings += (i ? ",\"" : "\"") + roots[i].string() + "\"";
  }
  settings += "]}";
  write_file(home / ".config/nolva/settings.json", settings);
  write_file(home / ".config/nolva/credentials.json",
             "{\"machineId\":\"" + identity.machine_id + "\",\"userId\":\"" + identity.user_id +
                 "\",\"credential\":\"" + identity.credential + "\"}");
}

fs::path nolvad_binary() {
  const char* path = std::getenv("NOLVAD_BINARY");
  return path ? fs::path(path) : fs::path("nolvad");
}

RunningDaemon::RunningDaemon(Options options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_environment) env.erase(name);
  if (!options.home.empty()) env["HOME"] = options.home.string();
  for (const auto& [k, v] : options.environment) env[k] = v;

  std::vector<std::string> env_entries;
  for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = options.program.empty() ? nolvad_binary().string() : options.program.string();
  std::vector<std::string> args{program};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (options.pipe_stdin) {
    ::close(in[0]);
    stdin_fd_ = in[1];
  }
  if (rc != 0) {
    close_stdin();
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program);
  }
  stdout_reader_ = std::thread([this, fd = out[0]] { pump(fd, stdout_); });
  stderr_reader_ = std::thread([this, fd = err[0]] { pump(fd, stderr_); });
}

void RunningDaemon::pump(int fd, std::string& sink) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

RunningDaemon::~RunningDaemon() {
  close_stdin();
  if (!exit_status_) {
    kill();
    wait_exit(std::chrono::seconds(30));
  }
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- nolvad stdout ----\n%s---- nolvad stderr ----\n%s----\n",
                 stdout_.c_str(), stderr_.c_str());
  }
}

void RunningDaemon::wait_output_end() {
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void RunningDaemon::kill() {
  if (!exit_status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void RunningDaemon::signal(int signal) {
  if (!exit_status_ && pid_ > 0) ::kill(pid_, signal);
}

bool RunningDaemon::write_stdin(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RunningDaemon::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> RunningDaemon::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

::testing::AssertionResult RunningDaemon::wait_for_stdout(std::string_view fragment,
                                                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stdout_.find(fragment) != std::string::npos) return ::testing::AssertionSuccess();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "no stdout line with \"" << fragment << "\" within " << timeout.count()
             << " ms; stdout so far:\n"
             << stdout_text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string RunningDaemon::stdout_text() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string RunningDaemon::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

}  // namespace nolva::testing
