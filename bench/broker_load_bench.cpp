// nolva-broker under many connections, in one run (each benchmark also runs alone with
// --benchmark_filter):
// - RoundTrip: 1,000 machines (50 users of 20) and 50 consoles (one per user) connected to
//   nolva-broker and to a minimal relay on Node's `ws` doing the same routing (bench/relay);
//   each console keeps 8 machine.snapshot.requested in flight, round robin over its machines,
//   and each simulated daemon answers machine.snapshot.finished at once. Phases of 20,000 round
//   trips (40,000 envelopes relayed) alternate between the two, a warm-up each first; figure:
//   the server's CPU (utime+stime) per envelope, the median of the pairs' ratios
//   (goal <= 0.6x the relay).
// - Connects: 10,000 daemons connect, 32 handshakes in flight, to a fresh broker that knows
//   10,000 machines; figure: the rate of the whole 10,000 beside the rate of the first 1,000
//   (goal >= 0.8: no quadratic term), median of 3 storms.
// - IdleRss: the broker's RSS with 10,000 idle daemons connected beside none, per connection
//   (goal <= 10 KiB), median of 2 storms.
//
// The clients are one thread of this process on Asio and Beast, the same for both servers.
// Needs a descriptor per connection in this process and in the broker: RLIMIT_NOFILE is raised
// soft to hard here (the broker inherits it), and the hard limit must be at least 10,500.
//
// Run from the build tree (dev preset), after `npm ci --prefix bench/relay`:
//   nice build/dev/bench/broker_load_bench
//   nice build/dev/bench/broker_load_bench --benchmark_filter=RoundTrip

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/broker_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nolva::test::TempDir;
using nolva::testing::BrokerProcess;
using nolva::testing::RunningDaemon;

constexpr int kUsers = 50;
constexpr int kMachines = 1000;
constexpr int kWindow = 8;              // requests in flight per console
constexpr int kRoundTrips = 20000;      // per phase
constexpr int kPairs = 5;
constexpr int kStormMachines = 10000;
constexpr int kFirst = 1000;
constexpr int kStormHandshakes = 32;    // below the broker's 64 per address
constexpr int kStorms = 3;
constexpr int kRssStorms = 2;

// The figures of this run, printed together at the end beside their goals.
struct Figures {
  double broker_us = 0, relay_us = 0, cpu_ratio = 0;
  double broker_rate = 0, relay_rate = 0;
  double first_rate = 0, whole_rate = 0, rate_ratio = 0;
  double rss_none_mib = 0, rss_idle_mib = 0, rss_per_connection_kib = 0;
  int idle_connections = 0;
  std::vector<double> cpu_ratios, rate_ratios;  // each pair's, each storm's
} figures;

std::string listed(const std::vector<double>& values) {
  std::string out;
  char one[32];
  for (double v : values) {
    std::snprintf(one, sizeof one, "%s%.2f", out.empty() ? "" : ", ", v);
    out += one;
  }
  return out;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}


// Soft to hard; the descriptors now available.
rlim_t raise_descriptor_limit() {
  struct rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

// One client WebSocket on the benchmark's single-threaded io_context: a read always pending
// (so pings are answered) and a queue for what it sends.
class Peer {
 public:
  using OnText = std::function<void(Peer&, std::string_view)>;
  explicit Peer(net::io_context& ioc) : ws_(ioc) {}

  // Connects and upgrades, blocking; false when either fails.
  bool open(std::uint16_t port, const std::string& target, const std::string& bearer) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    decorate(bearer);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return !ec;
  }
  // The same without blocking; `done(ok)` when upgraded or refused.
  void async_open(std::uint16_t port, std::string target, std::function<void(bool)> done) {
    beast::get_lowest_layer(ws_).async_connect(
        net::ip::tcp::endpoint{net::ip::make_address("127.0.0.1"), port},
        [this, port, target = std::move(target), done = std::move(done)](beast::error_code ec) mutable {
          if (ec) return done(false);
          ws_.async_handshake("127.0.0.1:" + std::to_string(port), target,
                              [done = std::move(done)](beast::error_code ec) { done(!ec); });
        });
  }

  void read(OnText on_text) {
    on_text_ = std::move(on_text);
    read_next();
  }
  void send(std::string text) {
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write_next();
  }
  bool failed() const { return failed_; }

 private:
  void decorate(const std::string& bearer) {
    if (bearer.empty()) return;
    ws_.set_option(websocket::stream_base::decorator(
        [bearer](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + bearer); }));
  }
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        failed_ = true;
        return;
      }
      auto data = buffer_.cdata();
      if (on_text_) on_text_(*this, std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer_.consume(buffer_.size());
      read_next();
    });
  }
  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        failed_ = true;
        return;
      }
      queue_.pop_front();
      if (!queue_.empty()) write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  OnText on_text_;
  bool failed_ = false;
};

// Runs `ioc` until `done` holds or `limit` passes; false on the limit.
bool run_until(net::io_context& ioc, const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (ioc.stopped()) ioc.restart();  // it stops whenever it runs out of work
    ioc.run_one_for(100ms);
  }
  return true;
}

// Serves the clients for `span`, or just waits when there are none.
void serve_for(net::io_context& ioc, Clock::duration span) {
  auto until = Clock::now() + span;
  if (ioc.stopped()) ioc.restart();
  ioc.run_until(until);
  std::this_thread::sleep_until(until);
}

std::string value_after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  return std::string(text.substr(at, text.find('"', at) - at));
}

// The relay from bench/relay, started with node; stops with a clear message when its
// packages are not installed.
std::unique_ptr<RunningDaemon> start_relay() {
  fs::path dir = NOLVA_RELAY_DIR;
  if (!fs::exists(dir / "node_modules/ws/package.json"))
    throw std::runtime_error("the relay's packages are missing: run `npm ci --prefix bench/relay` first");
  RunningDaemon::Options options;
  options.program = "/usr/bin/env";
  options.arguments = {"node", (dir / "relay.mjs").string()};
  auto relay = std::make_unique<RunningDaemon>(options);
  if (!relay->wait_for_stdout("listening "))
    throw std::runtime_error("the relay did not start: " + relay->stderr_text());
  return relay;
}

// One server with its 1,000 simulated daemons and 50 consoles, driving phases of round trips.
class RoundTripLoad {
 public:
  struct Phase {
    double cpu_s = 0;
    double wall_s = 0;
    int failed = 0;
  };

  RoundTripLoad(net::io_context& ioc, pid_t server, std::uint16_t port,
                const std::vector<BrokerProcess::Account>& accounts, const std::vector<std::string>& secrets,
                bool relay)
      : ioc_(ioc), server_(server) {
    machines_.resize(kUsers);
    for (const auto& account : accounts) {
      auto daemon = std::make_unique<Peer>(ioc);
      std::string target = relay ? "/daemon?userId=" + account.user + "&machineId=" + account.machine_id
                                 : nolva::testing::daemon_target(account);
      if (!daemon->open(port, target, "")) throw std::runtime_error("a daemon could not connect");
      std::string machine = account.machine_id;
      daemon->read([this, machine, answers = 0](Peer& peer, std::string_view text) mutable {
        std::string request = value_after(text, R"("requestId":")");
        if (request.empty()) return;
        peer.send(R"({"v":1,"id":"a)" + machine + "_" + std::to_string(answers++) +
                  R"(","to":{"kind":"allUserUis"},"content":{"type":"machine.snapshot.finished","requestId":")" +
                  request + R"(","machineId":")" + machine + R"("}})");
      });
      machines_[std::stoul(account.user.substr(4))].push_back(machine);
      daemons_.push_back(std::move(daemon));
    }
    for (int user = 0; user < kUsers; ++user) {
      auto console = std::make_unique<Peer>(ioc);
      std::string target = relay ? "/ui?userId=user" + std::to_string(user) : "/ui";
      if (!console->open(port, target, relay ? "" : secrets[static_cast<std::size_t>(user)]))
        throw std::runtime_error("a console could not connect");
      console->read([this, user](Peer& peer, std::string_view text) {
        bool answered = text.find(R"("machine.snapshot.finished")") != std::string_view::npos;
        bool failed = text.find(R"("request.failed")") != std::string_view::npos;
        if (!answered && !failed) return;  // hello, machine lists
        ++done_;
        failed_ += failed ? 1 : 0;
        request(peer, user);
      });
      consoles_.push_back(std::move(console));
    }
  }

  Phase run(int round_trips) {
    sent_ = done_ = failed_ = 0;
    budget_ = round_trips;
    double cpu0 = nolva::test::process_cpu_seconds(server_).value_or(0);
    auto start = Clock::now();
    for (int i = 0; i < kWindow; ++i)
      for (int user = 0; user < kUsers; ++user) request(*consoles_[static_cast<std::size_t>(user)], user);
    if (!run_until(ioc_, [&] { return done_ >= budget_; })) throw std::runtime_error("the round trips stalled");
    Phase phase;
    phase.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    phase.cpu_s = nolva::test::process_cpu_seconds(server_).value_or(0) - cpu0;
    phase.failed = failed_;
    return phase;
  }

 private:
  void request(Peer& console, int user) {
    if (sent_ >= budget_) return;
    auto& machines = machines_[static_cast<std::size_t>(user)];
    const std::string& machine = machines[static_cast<std::size_t>(sent_) % machines.size()];
    std::string id = std::to_string(sent_++);
    console.send(R"({"v":1,"id":"q)" + id + R"(","to":{"kind":"daemon","machineId":")" + machine +
                 R"("},"content":{"type":"machine.snapshot.requested","requestId":"r)" + id + R"("}})");
  }

  net::io_context& ioc_;
  pid_t server_;
  std::vector<std::vector<std::string>> machines_;
  std::vector<std::unique_ptr<Peer>> daemons_, consoles_;
  int sent_ = 0, done_ = 0, failed_ = 0, budget_ = 0;
};

void BM_RoundTrip(benchmark::State& state) {
  // This process holds both servers' clients; each server its own side.
  if (raise_descriptor_limit() < 2 * (kMachines + kUsers) + 200) {
    state.SkipWithError("too few descriptors: 2,300 wanted");
    return;
  }
  std::unique_ptr<RunningDaemon> relay;
  try {
    relay = start_relay();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    state.SkipWithError(e.what());
    return;
  }
  std::string out = relay->stdout_text();
  auto relay_port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("listening ") + 10)));

  TempDir dir;
  BrokerProcess broker({NOLVA_BROKER_PATH, dir.path() / "state", dir.path() / "home"});
  std::vector<std::string> secrets;
  for (int user = 0; user < kUsers; ++user) secrets.push_back("console-secret-" + std::to_string(user));
  auto accounts = broker.write_accounts(kMachines, kUsers, secrets);
  if (!broker.serve()) {
    state.SkipWithError("nolva-broker did not start");
    return;
  }

  net::io_context ioc;
  RoundTripLoad through_broker(ioc, broker.pid(), broker.port(), accounts, secrets, false);
  RoundTripLoad through_relay(ioc, relay->pid(), relay_port, accounts, secrets, true);
  // Both servers learn their load (and Node compiles its hot paths) before anything counts.
  through_broker.run(kRoundTrips / 4);
  through_relay.run(kRoundTrips / 4);

  std::vector<double> broker_us, relay_us, ratios, broker_rate, relay_rate;
  int failed = 0;
  constexpr double kEnvelopes = 2.0 * kRoundTrips;  // each request and each answer
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      auto b = through_broker.run(kRoundTrips);
      auto r = through_relay.run(kRoundTrips);
      failed += b.failed + r.failed;
      broker_us.push_back(b.cpu_s / kEnvelopes * 1e6);
      relay_us.push_back(r.cpu_s / kEnvelopes * 1e6);
      ratios.push_back(r.cpu_s > 0 ? b.cpu_s / r.cpu_s : 0);
      broker_rate.push_back(kRoundTrips / b.wall_s);
      relay_rate.push_back(kRoundTrips / r.wall_s);
    }
  }
  if (failed > 0) state.SkipWithError("some requests failed (machine offline?)");
  figures.broker_us = median(broker_us);
  figures.relay_us = median(relay_us);
  figures.cpu_ratio = median(ratios);
  figures.cpu_ratios = ratios;
  figures.broker_rate = median(broker_rate);
  figures.relay_rate = median(relay_rate);
  state.counters["broker_us_per_envelope"] = figures.broker_us;
  state.counters["relay_us_per_envelope"] = figures.relay_us;
  state.counters["cpu_ratio"] = figures.cpu_ratio;
  state.counters["broker_round_trips/s"] = figures.broker_rate;
  state.counters["relay_round_trips/s"] = figures.relay_rate;
  relay->signal(SIGTERM);
  relay->wait_exit();
}

// A fresh broker knowing kStormMachines machines (100 users), and their daemons' targets.
struct StormBroker {
  TempDir dir;
  BrokerProcess broker{{NOLVA_BROKER_PATH, dir.path() / "state", dir.path() / "home"}};
  std::vector<std::string> targets;

  StormBroker() {
    for (const auto& account : broker.write_accounts(kStormMachines, 100))
      targets.push_back(nolva::testing::daemon_target(account));
    if (!broker.serve({"--max-connections", std::to_string(kStormMachines + 100)}))
      throw std::runtime_error("nolva-broker did not start");
  }
};

// Every target connects as a daemon, kStormHandshakes at a time; the seconds from the start
// at which each upgrade completed, in order. The connections stay open in `peers`.
std::vector<double> storm(net::io_context& ioc, std::uint16_t port, const std::vector<std::string>& targets,
                          std::vector<std::unique_ptr<Peer>>& peers, int& failed) {
  std::vector<double> upgraded;
  std::size_t next = 0;
  int in_flight = 0;
  auto start = Clock::now();
  std::function<void()> launch = [&] {
    while (in_flight < kStormHandshakes && next < targets.size()) {
      ++in_flight;
      peers.push_back(std::make_unique<Peer>(ioc));
      Peer* peer = peers.back().get();
      peer->async_open(port, targets[next++], [&, peer](bool ok) {
        --in_flight;
        if (ok) {
          upgraded.push_back(std::chrono::duration<double>(Clock::now() - start).count());
          peer->read({});
        } else {
          ++failed;
        }
        launch();
      });
    }
  };
  launch();
  run_until(ioc, [&] { return upgraded.size() + static_cast<std::size_t>(failed) >= targets.size(); }, 170s);
  return upgraded;
}

bool enough_descriptors(benchmark::State& state) {
  // One descriptor per connection here and one in the broker, which inherits the limit.
  if (raise_descriptor_limit() >= kStormMachines + 500) return true;
  state.SkipWithError("too few descriptors: a hard RLIMIT_NOFILE of 10,500 wanted");
  return false;
}

void BM_Connects(benchmark::State& state) {
  if (!enough_descriptors(state)) return;
  std::vector<double> first, whole, ratios;
  int failed = 0;
  for (auto _ : state) {
    for (int round = 0; round < kStorms; ++round) {
      StormBroker broker;
      net::io_context ioc;
      std::vector<std::unique_ptr<Peer>> peers;
      auto upgraded = storm(ioc, broker.broker.port(), broker.targets, peers, failed);
      if (upgraded.size() < static_cast<std::size_t>(kStormMachines)) break;
      first.push_back(kFirst / upgraded[kFirst - 1]);
      whole.push_back(kStormMachines / upgraded.back());
      ratios.push_back(whole.back() / first.back());
    }
  }
  if (failed > 0 || ratios.size() < static_cast<std::size_t>(kStorms))
    state.SkipWithError("some daemons could not connect");
  figures.first_rate = median(first);
  figures.whole_rate = median(whole);
  figures.rate_ratio = median(ratios);
  figures.rate_ratios = ratios;
  state.counters["first_1000/s"] = figures.first_rate;
  state.counters["all_10000/s"] = figures.whole_rate;
  state.counters["rate_ratio"] = figures.rate_ratio;
}

// The RSS of `pid` once it stops moving (two readings half a second apart within 1%), the
// clients served meanwhile.
double settled_rss_kib(net::io_context& ioc, pid_t pid) {
  double last = nolva::test::process_rss_kib(pid);
  for (int i = 0; i < 20; ++i) {
    serve_for(ioc, 500ms);
    double now = nolva::test::process_rss_kib(pid);
    if (std::abs(now - last) <= last / 100) return now;
    last = now;
  }
  return last;
}

void BM_IdleRss(benchmark::State& state) {
  if (!enough_descriptors(state)) return;
  std::vector<double> none, idle, per_connection;
  int failed = 0, connected = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRssStorms; ++round) {
      StormBroker broker;
      net::io_context ioc;
      double before = settled_rss_kib(ioc, broker.broker.pid());
      std::vector<std::unique_ptr<Peer>> peers;
      auto upgraded = storm(ioc, broker.broker.port(), broker.targets, peers, failed);
      double after = settled_rss_kib(ioc, broker.broker.pid());
      connected = static_cast<int>(upgraded.size());
      if (connected == 0) break;
      none.push_back(before / 1024);
      idle.push_back(after / 1024);
      per_connection.push_back((after - before) / connected);
    }
  }
  if (failed > 0) state.SkipWithError("some daemons could not connect");
  figures.rss_none_mib = median(none);
  figures.rss_idle_mib = median(idle);
  figures.rss_per_connection_kib = median(per_connection);
  figures.idle_connections = connected;
  state.counters["rss_none_MiB"] = figures.rss_none_mib;
  state.counters["rss_idle_MiB"] = figures.rss_idle_mib;
  state.counters["KiB_per_connection"] = figures.rss_per_connection_kib;
}

BENCHMARK(BM_RoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Connects)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleRss)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nsummary (each beside its baseline from this run):\n");
  if (figures.broker_us > 0 && figures.relay_us > 0)
    std::printf("  round trips, %d machines and %d consoles, %d pairs of %d: CPU per envelope nolva-broker "
                "%.1f us, Node ws relay %.1f us: pairs %s, median ratio %.2f (goal <= 0.60); round trips/s %.0f and "
                "%.0f\n",
                kMachines, kUsers, kPairs, kRoundTrips, figures.broker_us, figures.relay_us,
                listed(figures.cpu_ratios).c_str(), figures.cpu_ratio, figures.broker_rate, figures.relay_rate);
  if (figures.whole_rate > 0)
    std::printf("  %d daemon connects, %d storms: first %d at %.0f/s, all at %.0f/s: storms %s, median ratio %.2f "
                "(goal >= 0.80)\n",
                kStormMachines, kStorms, kFirst, figures.first_rate, figures.whole_rate,
                listed(figures.rate_ratios).c_str(), figures.rate_ratio);
  if (figures.rss_idle_mib > 0)
    std::printf("  %d idle daemons: RSS %.1f MiB (no connection: %.1f MiB): %.1f KiB per connection "
                "(goal <= 10)\n",
                figures.idle_connections, figures.rss_idle_mib, figures.rss_none_mib, figures.rss_per_connection_kib);
  return 0;
}
