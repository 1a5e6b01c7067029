// How long after a `codex exec` child exits its `codex.exec.result` reaches the broker, over
// 100 jobs one after another, through the built nolvad and the tests' in-process broker (the
// requests come as from a user interface). Beside it, the same span for run_codex_exec_at_path
// alone, which is the job's exit poll without the daemon's loop.
//
// "quick" jobs exit at once, a few milliseconds after the job's first exit poll, so the next
// poll, 50 ms after the first, finds them: the span is about 50 ms less the job's own run
// time. "staggered" jobs run 0 to 99 ms (each value once), so their exits fall evenly between
// two polls, as real Codex jobs do.
//
// The fake codex writes CLOCK_MONOTONIC as its last act before it exits; the benchmark reads
// the same clock when the result is in hand (CLOCK_MONOTONIC is system-wide). The broker
// figure includes waking the benchmark's thread from the broker's condition variable, some
// microseconds. Goal: a median below 60 ms; staggered jobs near 25 ms (half the poll) plus
// the loop's turn. Built by the dev preset (it needs the tests' broker and the fake codex):
//
//   cmake --build --preset dev --target codex_exec_latency_bench
//   build/dev/bench/codex_exec_latency_bench
//
// "Time" is the mean span per job; the counters give its median, 90th percentile and maximum.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "codex_delegate/codex_delegate.hpp"
#include "fakes/codex_scenario.hpp"
#include "support/fake_broker/fake_broker.hpp"
#include "support/running_daemon.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using nolva::test::BrokerEvent;
using nolva::test::TempDir;
using nolva::test::FakeBroker;

constexpr int kJobs = 100;
constexpr auto kWait = std::chrono::seconds(30);

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string fake_path() {
  const char* path = ::getenv("PATH");
  return std::string(NOLVA_FAKE_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin");
}

// The fake's exit reading, from its standard output; -1 when it is not a number.
std::int64_t exit_ns(std::string_view stdout_text) {
  if (stdout_text.empty()) return -1;
  std::int64_t n = 0;
  for (char c : stdout_text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Each job's span as the iteration's time; the spread as counters.
void report(benchmark::State& state, std::vector<double> spans_ms) {
  if (spans_ms.empty()) return;
  std::sort(spans_ms.begin(), spans_ms.end());
  auto at = [&](double q) {
    return spans_ms[std::min(spans_ms.size() - 1, static_cast<std::size_t>(q * spans_ms.size()))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["max_ms"] = spans_ms.back();
}

// The prompt of job `i`: how long the fake runs before it exits.
std::string prompt_for(int i, bool staggered) {
  return staggered ? std::to_string(i * 37 % 100) : "go";
}

void BM_ExitToOutcome(benchmark::State& state, bool staggered) {
  TempDir root;
  ::setenv("PATH", fake_path().c_str(), 1);
  ::setenv(nolva::fakes::env::kScenario, "exit-clock", 1);
  std::vector<double> spans;
  int job = 0;
  for (auto _ : state) {
    auto outcome = nolva::codex_delegate::run_codex_exec_at_path(
        root.path(), prompt_for(job++, staggered), 60000);
    std::int64_t now = monotonic_ns();
    std::int64_t exited = outcome ? exit_ns(outcome->stdout_text) : -1;
    if (exited < 0) {
      state.SkipWithError(outcome ? "the fake wrote no exit reading"
                                  : outcome.error().message().c_str());
      return;
    }
    double span = static_cast<double>(now - exited) / 1e9;
    state.SetIterationTime(span);
    spans.push_back(span * 1e3);
  }
  report(state, std::move(spans));
}
BENCHMARK_CAPTURE(BM_ExitToOutcome, quick, false)
    ->Iterations(kJobs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExitToOutcome, staggered, true)
    ->Iterations(kJobs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ExitToBrokerReceipt(benchmark::State& state, bool staggered) {
  ::setenv("NOLVAD_BINARY", NOLVAD_BUILT_BINARY, 0);
  TempDir home, work;
  FakeBroker broker;
  const auto& o = broker.options();
  fs::path root = work.path() / "app";
  fs::create_directories(root);
  nolva::testing::write_daemon_config(home.path(), {o.user_id, o.machine_id, o.credential},
                                      {root});
  std::string workspace = nolva::workspace::workspace_id(o.machine_id, root);

  nolva::testing::RunningDaemon::Options options;
  options.home = home.path();
  options.arguments = {"run", "--broker-url", broker.url()};
  options.environment["PATH"] = fake_path();
  options.environment[nolva::fakes::env::kScenario] = "exit-clock";
  nolva::testing::RunningDaemon daemon(options);
  auto connected = broker.wait_for(
      [](const BrokerEvent& e) { return e.kind == BrokerEvent::Kind::DaemonConnected; }, kWait);
  if (!connected.event) {
    state.SkipWithError(("the daemon did not connect: " + daemon.stderr_text()).c_str());
    return;
  }

  std::vector<double> spans;
  int job = 0;
  for (auto _ : state) {
    std::string prompt = prompt_for(job, staggered);
    std::string id = "bench-" + std::to_string(job++);
    broker.send_text(R"({"v":1,"id":"in-)" + id + R"(","to":{"kind":"daemon","machineId":")" +
                     o.machine_id + R"("},"content":{"type":"codex.exec.requested","requestId":")" +
                     id + R"(","workspaceId":")" + workspace + R"(","prompt":")" + prompt +
                     R"(","timeoutMs":60000}})");
    std::string marker = R"("requestId":")" + id + '"';
    auto got = broker.wait_for(
        [&](const BrokerEvent& e) {
          return e.kind == BrokerEvent::Kind::DaemonText &&
                 e.text.find(marker) != std::string::npos;
        },
        kWait);
    std::int64_t now = monotonic_ns();
    if (!got.event) {
      state.SkipWithError(("no answer; the broker saw " + got.seen).c_str());
      return;
    }
    json::value reply = json::parse(got.event->text);
    const auto& content = reply.at("content");
    std::int64_t exited = -1;
    if (content.at("type").as_string() == "codex.exec.result")
      exited = exit_ns(content.at("stdout").as_string());
    if (exited < 0) {
      state.SkipWithError(("not a timed result: " + got.event->text).c_str());
      return;
    }
    double span = static_cast<double>(now - exited) / 1e9;
    state.SetIterationTime(span);
    spans.push_back(span * 1e3);
  }
  report(state, std::move(spans));
}
BENCHMARK_CAPTURE(BM_ExitToBrokerReceipt, quick, false)
    ->Iterations(kJobs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExitToBrokerReceipt, staggered, true)
    ->Iterations(kJobs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
