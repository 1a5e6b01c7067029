// How long a workspace snapshot blocks the broker loop while it lists the threads of 5
// workspaces through one app-server child, beside the fixed cost of a child alone (start,
// initialize, stop). Run against the fake app-server and, when the tests have installed it,
// against the real Codex CLI (confined to loopback by the tests' wrapper).

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codex_app_server/codex_app_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nolva::codex_app_server;

// The app-server's standard error lines are copied as in the daemon, into /dev/null here.
const int kQuietLog = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

const std::vector<fs::path> kRoots = {"/w/one", "/w/two", "/w/three", "/w/four", "/w/five"};

AppServerCommand fake_command() {
  AppServerCommand command;
  command.program = std::string(NOLVA_FAKE_BIN_DIR) + "/codex";
  command.log_fd = kQuietLog;
  return command;
}

// The real program through the tests' confining wrapper, with a home of its own.
std::optional<AppServerCommand> real_command() {
  fs::path wrapper = fs::path(NOLVA_REAL_CODEX_DIR) / "confined-bin" / "codex";
  if (!fs::exists(wrapper)) return std::nullopt;
  fs::path home = fs::path(NOLVA_REAL_CODEX_DIR) / "bench-home";
  fs::create_directories(home);
  AppServerCommand command;
  command.program = wrapper.string();
  command.env = {{"HOME", home.string()}, {"CODEX_HOME", home.string()}};
  command.log_fd = kQuietLog;
  return command;
}

void child_alone(benchmark::State& state, const AppServerCommand& command) {
  for (auto _ : state) {
    auto client = CodexAppServerClient::spawn(command);
    if (!client || !client->initialize()) {
      state.SkipWithError("the app-server did not start");
      return;
    }
  }
}

void five_workspaces(benchmark::State& state, const AppServerCommand& command) {
  for (auto _ : state) {
    auto threads = load_workspace_threads("bench-machine", kRoots, command);
    if (!threads) {
      state.SkipWithError(threads.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(threads);
  }
}

void BM_FakeChildAlone(benchmark::State& state) { child_alone(state, fake_command()); }
void BM_FakeFiveWorkspaces(benchmark::State& state) { five_workspaces(state, fake_command()); }

void BM_RealChildAlone(benchmark::State& state) {
  auto command = real_command();
  if (!command) return state.SkipWithError("run codex_cli_test first to install the real program");
  child_alone(state, *command);
}
void BM_RealFiveWorkspaces(benchmark::State& state) {
  auto command = real_command();
  if (!command) return state.SkipWithError("run codex_cli_test first to install the real program");
  five_workspaces(state, *command);
}

BENCHMARK(BM_FakeChildAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FakeFiveWorkspaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealChildAlone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RealFiveWorkspaces)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
