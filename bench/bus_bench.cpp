// The NATS bus on a three-server cluster on loopback, in one run:
// - RoundTrip/same and RoundTrip/across: a small message to a node that answers it, both nodes
//   on one server (baseline) and on two servers (the route between them in the path); figure:
//   the median round trip of each, and their difference.
// - Flood: 16 KiB messages from a node on server 1 to a node on server 2; figure: messages/s
//   and MiB/s received, every one in order.
// - Put: bucket writes (replicas 3) in a row, each waiting for its acknowledgement; figure:
//   writes/s.
//
// Run from the build tree (dev preset): build/dev/bench/bus_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bus/bus.hpp"
#include "support/nats_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bus = nolva::bus;

nolva::test::NatsCluster& cluster() {
  static nolva::test::NatsCluster instance(3);
  return instance;
}

std::unique_ptr<bus::Bus> connect(boost::asio::io_context& loop, int server, const std::string& name) {
  bus::NatsOptions options;
  options.servers = {cluster().url(server)};
  options.name = name;
  auto made = bus::connect_nats(loop, options, {});
  if (!made) throw std::runtime_error(made.error().message());
  return std::move(*made);
}

// Runs `loop` until `done` holds; throws after 30 s.
template <class F>
void run_until(boost::asio::io_context& loop, F done) {
  auto work = boost::asio::make_work_guard(loop);
  auto deadline = Clock::now() + 30s;
  loop.restart();
  while (!done()) {
    if (Clock::now() > deadline) throw std::runtime_error("the bus did not deliver in 30 s");
    loop.run_one_for(10ms);
  }
}

// Interest in a subject reaches the other servers a moment after the subscribe: sends
// `probe` until `arrived` holds, then lets stray probes land.
template <class Send, class F>
void warm_up(boost::asio::io_context& loop, Send probe, F arrived) {
  auto work = boost::asio::make_work_guard(loop);
  auto deadline = Clock::now() + 30s;
  while (!arrived()) {
    if (Clock::now() > deadline) throw std::runtime_error("no interest across the cluster in 30 s");
    probe();
    loop.restart();
    loop.run_for(50ms);
  }
  loop.restart();
  loop.run_for(200ms);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void RoundTrip(benchmark::State& state) {
  int answerer_server = static_cast<int>(state.range(0));
  boost::asio::io_context loop;
  auto asker = connect(loop, 0, "asker");
  auto answerer = connect(loop, answerer_server, "answerer");
  int answers = 0;
  auto echo = answerer->subscribe("bench.ping", [&](std::string_view, std::string_view data) {
    answerer->publish("bench.pong", data);
  });
  auto back = asker->subscribe("bench.pong", [&](std::string_view, std::string_view) { ++answers; });
  (void)answerer->flush(5s);
  (void)asker->flush(5s);
  warm_up(loop, [&] { asker->publish("bench.ping", "warm"); }, [&] { return answers > 0; });
  std::vector<double> micros;
  std::string small(64, 'r');
  for (auto _ : state) {
    int before = answers;
    auto start = Clock::now();
    asker->publish("bench.ping", small);
    run_until(loop, [&] { return answers > before; });
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["median_us"] = median(micros);
  state.SetLabel(answerer_server == 0 ? "both nodes on one server" : "nodes on two servers");
}
BENCHMARK(RoundTrip)->Arg(0)->Arg(1)->ArgNames({"answerer_server"})->Iterations(2000)->UseRealTime();

void Flood(benchmark::State& state) {
  constexpr int kMessages = 4096;
  boost::asio::io_context loop;
  auto sender = connect(loop, 0, "sender");
  auto receiver = connect(loop, 1, "receiver");
  std::size_t received = 0;
  bool in_order = true;
  std::string chunk(16 * 1024, 'f');
  // Each message carries its number in its first bytes.
  auto sub = receiver->subscribe("bench.flood", [&](std::string_view, std::string_view data) {
    in_order = in_order && data.size() == chunk.size() && std::to_string(received) == data.substr(0, data.find(' '));
    ++received;
  });
  (void)receiver->flush(5s);
  auto numbered = [&](int i) {
    std::string number = std::to_string(i) + ' ';
    std::copy(number.begin(), number.end(), chunk.begin());
    return chunk;
  };
  warm_up(loop, [&] { sender->publish("bench.flood", numbered(0)); }, [&] { return received > 0; });
  for (auto _ : state) {
    received = 0;
    in_order = true;
    for (int i = 0; i < kMessages; ++i) {
      sender->publish("bench.flood", numbered(i));
      if (i % 256 == 0) loop.poll();  // the receiver drains while the sender writes
    }
    run_until(loop, [&] { return received >= kMessages; });
  }
  if (!in_order) state.SkipWithError("a message arrived cut or out of order");
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * kMessages * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(Flood)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void Put(benchmark::State& state) {
  boost::asio::io_context loop;
  auto writer = connect(loop, 0, "writer");
  auto made = writer->bucket({.name = "bench_put", .replicas = 3});
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  auto& bucket = **made;
  constexpr int kWrites = 500;
  for (auto _ : state) {
    int done = 0;
    for (int i = 0; i < kWrites; ++i) bucket.put("k" + std::to_string(i % 50), "v", [&](auto) { ++done; });
    run_until(loop, [&] { return done == kWrites; });
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(Put)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
