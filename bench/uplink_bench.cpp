// The real nolvad behind the in-process broker, driven by a user interface on loopback.
//   FileReadRoundTrip/1: file.read.requested for a small file, one request outstanding;
//     requests_per_second is the figure (10,000 requests).
//   FileReadRoundTrip/16: the same with 16 requests kept outstanding (pipelined).
//   daemon_cpu_us_per_request: the daemon's utime+stime over the run, per request.
//   IdleCpu: the daemon's utime+stime over 30 s connected to an idle broker, as percent of
//     one core (goal: at most 0.3), beside the floor of this machine: a child process that
//     only waits 10 ms again and again (poll with no descriptors) over the same 30 s.
// Run: build/dev/bench/uplink_bench (NOLVAD_BINARY overrides the daemon it starts).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "uplink/detail/connection.hpp"
#include "protocol/protocol.hpp"
#include "support/fake_broker/fake_broker.hpp"
#include "support/processes.hpp"
#include "support/running_daemon.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using nolva::uplink::detail::Connection;
using nolva::uplink::detail::ReadResult;
using nolva::testing::RunningDaemon;
using nolva::testing::TempDir;
using nolva::testing::write_file;
using nolva::test::process_cpu_seconds;
using nolva::test::FakeBroker;
namespace protocol = nolva::protocol;

// A daemon serving one workspace, connected to an in-process broker, and a UI beside it.
struct Rig {
  TempDir home;
  TempDir work;
  FakeBroker broker{quiet()};
  std::unique_ptr<RunningDaemon> daemon;
  std::optional<Connection> ui;
  std::string workspace_id;
  std::string error;

  static FakeBroker::Options quiet() {
    FakeBroker::Options options;
    options.keep_events = false;  // 20,000 messages: keep no history
    return options;
  }

  Rig() {
    fs::path repo = work.path() / "app";
    fs::create_directories(repo);
    write_file(repo / "small.txt", std::string(200, 'a') + "\n");
    std::string git = "git -C '" + repo.string() + "' -c user.name=B -c user.email=b@example.invalid ";
    if (std::system((git + "init -q -b main && " + git + "add small.txt && " + git + "commit -q -m one").c_str()) != 0) {
      error = "git failed";
      return;
    }
    repo = fs::canonical(repo);
    const auto& o = broker.options();
    workspace_id = nolva::workspace::workspace_id(o.machine_id, repo);
    nolva::testing::write_daemon_config(home.path(), {o.user_id, o.machine_id, o.credential},
                                        {repo});
    RunningDaemon::Options run;
    run.home = home.path();
    run.arguments = {"run", "--broker-url", broker.url()};
    daemon = std::make_unique<RunningDaemon>(run);
    if (!daemon->wait_for_stdout("[daemon] running")) {
      error = "daemon did not start: " + daemon->stderr_text();
      return;
    }
    auto opened = Connection::open(broker.ui_url());
    if (!opened) {
      error = opened.error().message();
      return;
    }
    ui.emplace(std::move(*opened));
  }

  std::string file_read(const std::string& request_id) const {
    protocol::Envelope envelope{protocol::PROTOCOL_VERSION, "msg_" + request_id,
                                protocol::route::Daemon{broker.options().machine_id},
                                protocol::FileReadRequested{request_id, workspace_id, "small.txt"}};
    return protocol::encode_envelope(envelope);
  }

  // The next text message; empty after 10 s or on a failure.
  std::string next() {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
      ReadResult read = ui->read(std::chrono::milliseconds(1000));
      if (read.kind == ReadResult::Kind::Text) return std::move(read.payload);
      if (read.kind != ReadResult::Kind::Timeout) return {};
    }
    return {};
  }
};

void BM_FileReadRoundTrip(benchmark::State& state) {
  const auto window = static_cast<std::size_t>(state.range(0));
  Rig rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  std::deque<std::string> outstanding;
  std::size_t sent = 0;
  auto send_one = [&] {
    std::string id = "req_" + std::to_string(sent++);
    outstanding.push_back(id);
    return static_cast<bool>(rig.ui->send_text(rig.file_read(id)));
  };
  for (std::size_t i = 0; i < window; ++i)
    if (!send_one()) return state.SkipWithError("send failed");
  auto daemon_before = process_cpu_seconds(rig.daemon->pid());
  for (auto _ : state) {
    std::string reply = rig.next();
    // Replies come in request order: the daemon answers file reads on its loop thread.
    if (reply.find("\"requestId\":\"" + outstanding.front() + "\"") == std::string::npos ||
        reply.find("file.read.result") == std::string::npos)
      return state.SkipWithError(("unexpected reply: " + reply.substr(0, 200)).c_str());
    outstanding.pop_front();
    if (!send_one()) return state.SkipWithError("send failed");
  }
  auto daemon_after = process_cpu_seconds(rig.daemon->pid());
  if (daemon_before && daemon_after)
    state.counters["daemon_cpu_us_per_request"] =
        1e6 * (*daemon_after - *daemon_before) / static_cast<double>(state.iterations());
  // Past the timed loop: collect what is still outstanding so the daemon ends idle.
  while (!outstanding.empty() && !rig.next().empty()) outstanding.pop_front();
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileReadRoundTrip)->Arg(1)->Arg(16)->Iterations(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A process that does nothing but wake every 10 ms for `span`: what the loop's idle turns
// cost at the least on this machine.
pid_t start_bare_waiter(std::chrono::seconds span) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) ::poll(nullptr, 0, 10);
  ::_exit(0);
}
// The CPU seconds of the ended waiter, or a negative number.
double reap_cpu_seconds(pid_t pid) {
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_IdleCpu(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  constexpr auto kIdle = std::chrono::seconds(30);
  double percent = 0;
  double bare_percent = 0;
  for (auto _ : state) {
    pid_t bare = start_bare_waiter(kIdle);
    auto before = process_cpu_seconds(rig.daemon->pid());
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdle);  // the measurement itself: nothing to wait for
    auto after = process_cpu_seconds(rig.daemon->pid());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!before || !after) {
      reap_cpu_seconds(bare);
      return state.SkipWithError("no /proc/<pid>/stat");
    }
    percent = 100.0 * (*after - *before) / seconds;
    bare_percent = 100.0 * reap_cpu_seconds(bare) / seconds;
  }
  state.counters["idle_cpu_percent"] = percent;
  state.counters["bare_10ms_waits_cpu_percent"] = bare_percent;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("NOLVAD_BINARY", NOLVAD_DEFAULT_BINARY, 0);
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
