#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "fake_codex.hpp"
#include "fakes/codex_scenario.hpp"

namespace nolva::fakes::codex {

namespace {

constexpr long long kHangMs = 10 * 60 * 1000;

int exit_code() { return static_cast<int>(env_number(env::kExit, 0)); }

void print_texts() {
  if (auto text = env_text(env::kStdout)) write_all(1, *text);
  if (auto text = env_text(env::kStderr)) write_all(2, *text);
}

int flood() {
  std::string bytes = flood_bytes(static_cast<std::size_t>(env_number(env::kBytes, 0)));
  std::string stream = env_text(env::kStream).value_or("stdout");
  if (stream == "stdout" || stream == "both") write_all(1, bytes);
  if (stream == "stderr" || stream == "both") write_all(2, bytes);
  return exit_code();
}

int hang() {
  print_texts();
  sleep_ms(env_number(env::kSleepMs, kHangMs));
  return exit_code();
}

int grandchild() {
  int parent_alive[2];
  if (::pipe(parent_alive) != 0) return 100;
  pid_t pid = ::fork();
  if (pid < 0) return 100;
  if (pid == 0) {
    note_pid("grandchild");
    ::close(parent_alive[1]);
    // End of file: the fake itself has exited, and only this process holds the pipes.
    char c;
    for (;;) {
      ssize_t n = ::read(parent_alive[0], &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    if (auto text = env_text(env::kStdout)) write_all(1, *text);
    ::_exit(0);
  }
  ::close(parent_alive[0]);
  return exit_code();
}

int wrapper() {
  pid_t pid = ::fork();
  if (pid < 0) return 100;
  if (pid == 0) {
    if (env_text(env::kChildStdio).value_or("") == "null") {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(null);
    }
    note_pid("child");
    sleep_ms(env_number(env::kSleepMs, kHangMs));
    ::_exit(exit_code());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 100;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Counts the "codex" lines in the pid file: every exec started so far.
long long started_execs(const std::string& pid_file) {
  std::ifstream in(pid_file);
  std::string role, pid;
  long long n = 0;
  while (in >> role >> pid) n += role == "codex";
  return n;
}

int gather(std::string_view prompt) {
  long long want = env_number(env::kGather, 1);
  auto pid_file = env_text(env::kPidFile);
  if (!pid_file) {
    std::fprintf(stderr, "fake codex: gather needs %s\n", env::kPidFile);
    return 2;
  }
  long long waited = 0, limit = env_number(env::kSleepMs, kHangMs);
  for (;;) {
    long long have = started_execs(*pid_file);
    if (have >= want) break;
    if (waited >= limit) {
      std::fprintf(stderr, "fake codex: %lld of %lld jobs started\n", have, want);
      return 4;
    }
    sleep_ms(5);
    waited += 5;
  }
  write_all(1, prompt);
  return exit_code();
}

[[noreturn]] void exit_with_clock(std::string_view prompt) {
  long long run_ms = 0;
  bool number = !prompt.empty();
  for (char c : prompt) {
    if (c < '0' || c > '9') {
      number = false;
      break;
    }
    run_ms = run_ms * 10 + (c - '0');
  }
  if (number) sleep_ms(run_ms);
  int code = exit_code();
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  write_all(1, std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec));
  // Nothing of the fake's own runs after the reading.
  ::_exit(code);
}

}  // namespace

int exec_main(Args args) {
  note_pid("codex");
  if (!args.empty() && args[0] == "--") args = args.subspan(1);
  if (args.size() != 1) {
    std::fprintf(stderr, "fake codex: exec takes exactly one prompt\n");
    return 2;
  }
  std::string scenario = env_text(env::kScenario).value_or("print");
  if (scenario == "print") {
    print_texts();
    return exit_code();
  }
  if (scenario == "echo-prompt") {
    write_all(1, args[0]);
    return exit_code();
  }
  if (scenario == "flood") return flood();
  if (scenario == "hang") return hang();
  if (scenario == "grandchild") return grandchild();
  if (scenario == "wrapper") return wrapper();
  if (scenario == "gather") return gather(args[0]);
  if (scenario == "exit-clock") exit_with_clock(args[0]);
  std::fprintf(stderr, "fake codex: unknown exec scenario %s\n", scenario.c_str());
  return 2;
}

}  // namespace nolva::fakes::codex
