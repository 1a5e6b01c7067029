#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  std::fprintf(stderr, "fake codex: unknown exec scenario %s\n", scenario.c_str());
  return 2;
}

}  // namespace nolva::fakes::codex
