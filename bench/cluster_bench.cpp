// nolva-broker as a cluster (nodes sharing a three-server NATS cluster on loopback) beside one
// node, in one run (each benchmark also runs alone with --benchmark_filter):
// - Flood: a 100 MiB terminal `cat` from the real daemon on node 1 to a console on node 2,
//   beside the same flood through a broker without --cluster (the goal's baseline: what one
//   runs today) and, for information, through node 1 alone (daemon and console both on it).
//   Alternating, kFloodPairs times; every byte is checked in order against the file. Figures:
//   the rate ratio (goal >= 0.75x) and the CPU per MiB of every broker and nats-server of the
//   deployment together, utime+stime from /proc (goal <= 1.5x).
// - RoundTrip: a small file read from a console, through the same three paths, in alternating
//   rounds; figure: the median across two nodes less the median through one broker
//   (goal <= +0.5 ms).
// - Idle: 30,000 idle daemons over three nodes (10,000 each, all 30,000 machines in the
//   cluster's accounts bucket), beside one broker without --cluster holding 10,000, alternating
//   kIdlePairs times. Each node's presence must count 30,000 online. Figures per node: RSS
//   added per connection, CPU per connect, idle CPU over kIdleWindow (with pings), each beside
//   the single broker's (goal within 1.2x); the worst node's ratio, the median of the pairs (of
//   two, the larger).
//
// The consoles are the tests' UiClient, the daemons of Flood and RoundTrip the built nolvad.
// Idle's daemons are held by three worker processes (this program with --idle-worker), 10,000
// each, one Asio thread each: each worker and each broker needs 11,000 descriptors, so the soft
// RLIMIT_NOFILE is raised to the hard one, which they inherit. A worker connects from
// 127.0.<pair>.<node>, so no source port is needed twice.
//
// Run from the build tree (dev preset; needs nats-server):
//   nice build/dev/bench/cluster_bench
//   nice build/dev/bench/cluster_bench --benchmark_filter='Flood|RoundTrip'   # about a minute

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "broker/detail/accounts.hpp"
#include "broker/detail/cluster_accounts.hpp"
#include "broker/detail/secrets.hpp"
#include "broker/ws_client.hpp"
#include "bus/bus.hpp"
#include "platform/base64.hpp"
#include "support/broker_process.hpp"
#include "support/nats_cluster.hpp"
#include "support/processes.hpp"
#include "support/running_daemon.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bd = nolva::broker::detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nolva::test::NatsCluster;
using nolva::test::TempDir;
using nolva::test::UiClient;
using nolva::test::UiRequest;
using nolva::testing::BrokerProcess;
using nolva::testing::RunningDaemon;
using nolva::testing::write_file;

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kFloodBytes = 100 * kMiB;
constexpr int kFloodPairs = 3;
constexpr int kReadRounds = 10;
constexpr int kReadsPerRound = 200;
constexpr int kNodes = 3;
constexpr int kPerNode = 10000;
constexpr int kUsersPerNode = 100;
constexpr int kHandshakes = 32;  // in flight per node, below the broker's 64 per address
constexpr int kIdlePairs = 2;
constexpr auto kIdleWindow = 40s;  // longer than the 30 s of silence before a ping

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

std::string listed(const std::vector<double>& values) {
  std::string out;
  char one[32];
  for (double v : values) {
    std::snprintf(one, sizeof one, "%s%.2f", out.empty() ? "" : ", ", v);
    out += one;
  }
  return out;
}


double cpu_of(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) sum += nolva::test::process_cpu_seconds(pid).value_or(0);
  return sum;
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

std::string value_of_metric(std::uint16_t port, std::string_view name) {
  UiRequest request;
  request.port = port;
  request.target = "/metrics";
  std::string body;
  try {
    body = nolva::test::http_get(request).body;
  } catch (const std::exception&) {
    return {};
  }
  std::string key = std::string(name) + " ";
  for (std::size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1))
    if (at == 0 || body[at - 1] == '\n') return body.substr(at + key.size(), body.find('\n', at) - at - key.size());
  return {};
}

// ---------------------------------------------------------------------------------------
// Flood and RoundTrip: the real daemon and a console, through three paths.

// The workspace every daemon serves, the flood file, what a terminal shows of it (the PTY
// turns "\n" into "\r\n") and a "shell" that is nothing but `cat` of it.
struct FloodFiles {
  TempDir dir;
  fs::path repo, shell;
  std::string expected;

  FloodFiles() {
    repo = dir.path() / "repo";
    fs::create_directories(repo);
    std::string flood;
    flood.reserve(kFloodBytes);
    for (std::size_t n = 0; flood.size() < kFloodBytes; ++n)
      flood += "line " + std::to_string(n) + ": the quick brown fox jumps over the lazy dog 0123456789\n";
    flood.resize(kFloodBytes - 1);
    flood += '\n';
    write_file(repo / "flood.txt", flood);
    write_file(repo / "small.txt", std::string(200, 'a') + "\n");
    expected.reserve(flood.size() + flood.size() / 16);
    for (char c : flood) {
      if (c == '\n') expected += '\r';
      expected += c;
    }
    std::string git = "git -C '" + repo.string() + "' -c user.name=B -c user.email=b@example.invalid ";
    if (std::system((git + "init -q -b main && " + git + "add small.txt && " + git + "commit -q -m one").c_str()) != 0)
      throw std::runtime_error("git failed");
    repo = fs::canonical(repo);
    shell = dir.path() / "cat-shell";
    write_file(shell, "#!/bin/sh\nexec cat '" + (repo / "flood.txt").string() + "'\n");
    fs::permissions(shell, fs::perms::owner_all);
  }
};

std::string to_daemon(const std::string& machine, const std::string& id, const std::string& content) {
  return R"({"v":1,"id":")" + id + R"(","to":{"kind":"daemon","machineId":")" + machine + R"("},"content":)" +
         content + "}";
}

// One way from a console to a daemon, and the processes of the deployment it goes through.
struct Path {
  std::string name;
  std::unique_ptr<RunningDaemon> daemon;
  std::unique_ptr<UiClient> console;
  std::string machine, workspace;
  std::vector<pid_t> counted;
  int terminals = 0, requests = 0;  // made so far: fresh request ids
};

RunningDaemon::Options daemon_options(const fs::path& home, const FloodFiles& files) {
  RunningDaemon::Options options;
  options.home = home;
  options.environment["SHELL"] = files.shell.string();
  return options;
}

// Waits for `console` to be told the machine is online.
bool wait_online(UiClient& console, const std::string& machine, std::chrono::seconds timeout = 30s) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto list = console.wait_for("broker.machines", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - Clock::now()));
    if (!list) return false;
    for (const auto& m : list->at("content").at("machines").as_array())
      if (m.at("machineId").as_string() == machine && m.at("online").as_bool()) return true;
  }
  return false;
}

struct FloodRun {
  double seconds = 0;
  double cpu = 0;
  std::vector<double> each;  // per counted process
  std::string fault;  // empty when every byte came, in order
};

// A new terminal whose shell cats the flood file; timed from the request to its exit.
FloodRun flood(Path& path, const std::string& expected) {
  FloodRun run;
  std::string request = "t" + std::to_string(++path.terminals);
  std::vector<double> each0;
  for (pid_t pid : path.counted) each0.push_back(cpu_of({pid}));
  double cpu0 = cpu_of(path.counted);
  auto start = Clock::now();
  path.console->send(to_daemon(path.machine, request,
                               R"({"type":"terminal.create.requested","requestId":")" + request +
                                   R"(","workspaceId":")" + path.workspace + R"(","cols":200,"rows":50})"));
  std::string terminal;
  std::size_t offset = 0;
  for (;;) {
    auto message = path.console->read_text(60s);
    if (!message) {
      auto code = path.console->close_code();
      run.fault = "no message for 60 s after " + std::to_string(offset) + " bytes, " +
                  (code ? "the console closed with " + std::to_string(*code) : std::string("the console still open"));
      break;
    }
    auto envelope = json::parse(*message);
    const auto& content = envelope.at("content").as_object();
    std::string_view type = content.at("type").as_string();
    if (type == "terminal.created" && content.at("requestId").as_string() == request) {
      terminal = std::string(content.at("terminalId").as_string());
    } else if (type == "terminal.output") {
      if (terminal.empty()) terminal = std::string(content.at("terminalId").as_string());
      if (content.at("terminalId").as_string() != terminal) continue;
      auto seq = content.at("seq").to_number<std::uint64_t>();
      auto data = nolva::platform::decode_base64(std::string(content.at("data").as_string()));
      if (!data || seq != offset || offset + data->size() > expected.size() ||
          expected.compare(offset, data->size(), *data) != 0) {
        run.fault = "output at seq " + std::to_string(seq) + " is not the flood's bytes from " + std::to_string(offset);
        break;
      }
      offset += data->size();
    } else if (type == "terminal.exited" && content.at("terminalId").as_string() == terminal) {
      break;
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu = cpu_of(path.counted) - cpu0;
  for (std::size_t k = 0; k < path.counted.size(); ++k) run.each.push_back(cpu_of({path.counted[k]}) - each0[k]);
  if (run.fault.empty() && offset != expected.size())
    run.fault = std::to_string(offset) + " bytes arrived of " + std::to_string(expected.size());
  return run;
}

// `count` small file reads one after another; each round trip in ms.
std::vector<double> reads(Path& path, int count) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    std::string id = "r" + std::to_string(++path.requests);
    auto start = Clock::now();
    path.console->send(to_daemon(path.machine, id,
                                 R"({"type":"file.read.requested","requestId":")" + id + R"(","workspaceId":")" +
                                     path.workspace + R"(","path":"small.txt"})"));
    if (!path.console->wait_for("file.read.result", 10s)) throw std::runtime_error(path.name + ": a file read got no answer");
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  path.console->skipped.clear();
  return samples;
}

// The three paths, all up at once: a broker without --cluster; two cluster nodes with a
// daemon on node 1 and its console on node 2 (user "cross"); node 1 with both (user "local").
class Paths {
  // First, so that they stop last: the daemons and consoles below go before them.
  NatsCluster nats_{3};
  TempDir dir_;
  struct {
    TempDir dir;
    BrokerProcess broker{{NOLVA_BROKER_PATH, dir.path() / "state", dir.path() / "home"}};
  } plain_;
  std::vector<std::unique_ptr<BrokerProcess>> nodes_;
  int machines_ = 0;

 public:
  Paths() {
    // Without --cluster.
    if (!plain_.broker.serve()) throw std::runtime_error("nolva-broker did not start");
    fs::path plain_home = dir_.path() / "home-plain";
    nolva::testing::write_daemon_config(plain_home, {}, {files.repo});
    fs::remove(plain_home / ".config/nolva/credentials.json");
    plain.name = "one broker";
    plain.machine = plain_.broker.add_machine("plain", plain_home).id;
    std::string plain_token = plain_.broker.add_ui("plain").secret;
    plain.counted = {plain_.broker.pid()};

    // Two nodes, each on its own NATS server.
    for (int i = 0; i < 2; ++i) {
      std::string name = "n" + std::to_string(i + 1);
      nodes_.push_back(std::make_unique<BrokerProcess>(BrokerProcess::Options{
          NOLVA_BROKER_PATH, dir_.path() / ("state-" + name), dir_.path() / ("home-" + name)}));
      if (!nodes_.back()->serve({"--cluster", nats_.url(i), "--node", name}))
        throw std::runtime_error("node " + name + " did not start");
    }
    std::vector<pid_t> deployment{nodes_[0]->pid(), nodes_[1]->pid()};
    for (int i = 0; i < nats_.size(); ++i) deployment.push_back(nats_.pid(i));
    cross.name = "across two nodes";
    local.name = "one node of the cluster";
    cross.counted = local.counted = deployment;
    std::string cross_token = onboard(cross, "cross");
    std::string local_token = onboard(local, "local");

    plain.console = console(plain_.broker.port(), plain_token);
    cross.console = console(nodes_[1]->port(), cross_token);
    local.console = console(nodes_[0]->port(), local_token);
    start(plain, plain_home);
    start(cross, dir_.path() / "home-cross");
    start(local, dir_.path() / "home-local");
  }

  FloodFiles files;
  Path plain, cross, local;

  // What the brokers logged: what a fault report needs.
  std::string logs() {
    std::string all = "--- one broker\n" + plain_.broker.process().stdout_text();
    for (const auto& node : nodes_) all += "--- node\n" + node->process().stdout_text();
    return all;
  }

 private:
  // A machine and a token of `user` in the cluster's accounts; the token's secret.
  std::string onboard(Path& path, const std::string& user) {
    fs::path home = dir_.path() / ("home-" + user);
    nolva::testing::write_daemon_config(home, {}, {files.repo});
    fs::remove(home / ".config/nolva/credentials.json");
    std::string urls = nats_.url(0) + "," + nats_.url(1) + "," + nats_.url(2);
    auto machine = nodes_[0]->tool({"add-machine", "--user", user, "--name", "box", "--broker-url",
                                    nodes_[0]->daemon_url(), "--cluster", urls},
                                   home);
    auto token = nodes_[0]->tool({"add-ui", "--user", user, "--cluster", urls});
    if (machine.status != 0 || token.status != 0) throw std::runtime_error("onboarding failed: " + machine.err + token.err);
    path.machine = machine.out.substr(0, machine.out.find('\n'));
    auto at = token.out.find("/login?token=");
    ++machines_;
    std::string seen = "machines=" + std::to_string(machines_) + " uiTokens=" + std::to_string(machines_);
    for (auto& node : nodes_)
      if (!nolva::test::wait_until([&] { return node->process().stdout_text().find(seen) != std::string::npos; }))
        throw std::runtime_error("a node did not take the accounts");
    return token.out.substr(at + 13, token.out.find('\n', at) - at - 13);
  }

  static std::unique_ptr<UiClient> console(std::uint16_t port, const std::string& token) {
    UiRequest request;
    request.port = port;
    request.headers["Authorization"] = "Bearer " + token;
    auto client = std::make_unique<UiClient>(request);
    if (!client->wait_for("broker.hello")) throw std::runtime_error("a console could not connect");
    return client;
  }

  void start(Path& path, const fs::path& home) {
    path.workspace = nolva::workspace::workspace_id(path.machine, files.repo);
    path.daemon = std::make_unique<RunningDaemon>(daemon_options(home, files));
    if (!wait_online(*path.console, path.machine))
      throw std::runtime_error(path.name + ": the console never saw its machine online");
  }

};

struct FloodFigures {
  double plain_mibps = 0, cross_mibps = 0, local_mibps = 0;
  double plain_cpu = 0, cross_cpu = 0, local_cpu = 0;  // ms per MiB
  double rate_ratio = 0, cpu_ratio = 0, local_rate_ratio = 0, local_cpu_ratio = 0;
  std::vector<double> rate_ratios, cpu_ratios;
} flood_figures;

struct ReadFigures {
  double plain_ms = 0, cross_ms = 0, local_ms = 0;
  std::vector<double> differences;  // each round's medians, across two nodes less one broker
} read_figures;

void BM_Flood(benchmark::State& state) {
  std::unique_ptr<Paths> paths;
  try {
    paths = std::make_unique<Paths>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string& expected = paths->files.expected;
  double mib = static_cast<double>(expected.size()) / kMiB;
  std::vector<double> plain_rate, cross_rate, local_rate, plain_cpu, cross_cpu, local_cpu;
  auto& f = flood_figures;
  std::string fault;
  for (auto _ : state) {
    for (int pair = 0; pair < kFloodPairs && fault.empty(); ++pair) {
      FloodRun runs[3];
      Path* order[3] = {&paths->plain, &paths->cross, &paths->local};
      for (int i = 0; i < 3; ++i) {
        runs[i] = flood(*order[i], expected);
        if (!runs[i].fault.empty()) fault = order[i]->name + ": " + runs[i].fault;
      }
      if (!fault.empty()) break;
      plain_rate.push_back(mib / runs[0].seconds);
      cross_rate.push_back(mib / runs[1].seconds);
      local_rate.push_back(mib / runs[2].seconds);
      plain_cpu.push_back(runs[0].cpu * 1e3 / mib);
      cross_cpu.push_back(runs[1].cpu * 1e3 / mib);
      local_cpu.push_back(runs[2].cpu * 1e3 / mib);
      f.rate_ratios.push_back(runs[0].seconds / runs[1].seconds);
      f.cpu_ratios.push_back(runs[1].cpu / runs[0].cpu);
      std::fprintf(stderr,
                   "flood pair %d: one broker, across two nodes, one node of the cluster: %.1f / %.1f / %.1f MiB/s, "
                   "%.1f / %.1f / %.1f ms CPU per MiB; across, CPU s of node 1, node 2, nats-servers: %s\n",
                   pair, plain_rate.back(), cross_rate.back(), local_rate.back(), plain_cpu.back(), cross_cpu.back(),
                   local_cpu.back(), listed(runs[1].each).c_str());
    }
  }
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n%s\n", fault.c_str(), paths->logs().c_str());
    state.SkipWithError(fault.c_str());
    return;
  }
  f.plain_mibps = median(plain_rate);
  f.cross_mibps = median(cross_rate);
  f.local_mibps = median(local_rate);
  f.plain_cpu = median(plain_cpu);
  f.cross_cpu = median(cross_cpu);
  f.local_cpu = median(local_cpu);
  f.rate_ratio = median(f.rate_ratios);
  f.cpu_ratio = median(f.cpu_ratios);
  std::vector<double> local_rates, local_cpus;
  for (std::size_t i = 0; i < plain_rate.size(); ++i) {
    local_rates.push_back(local_rate[i] / plain_rate[i]);
    local_cpus.push_back(local_cpu[i] / plain_cpu[i]);
  }
  f.local_rate_ratio = median(local_rates);
  f.local_cpu_ratio = median(local_cpus);
  state.counters["one_broker_MiB/s"] = f.plain_mibps;
  state.counters["two_nodes_MiB/s"] = f.cross_mibps;
  state.counters["rate_ratio"] = f.rate_ratio;
  state.counters["cpu_ratio"] = f.cpu_ratio;
}

void BM_RoundTrip(benchmark::State& state) {
  std::unique_ptr<Paths> paths;
  try {
    paths = std::make_unique<Paths>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto& r = read_figures;
  std::vector<double> plain, cross, local;
  try {
    for (Path* path : {&paths->plain, &paths->cross, &paths->local}) reads(*path, kReadsPerRound / 4);  // warm-up
    for (auto _ : state) {
      for (int round = 0; round < kReadRounds; ++round) {
        auto p = reads(paths->plain, kReadsPerRound);
        auto c = reads(paths->cross, kReadsPerRound);
        auto l = reads(paths->local, kReadsPerRound);
        r.differences.push_back(median(c) - median(p));
        plain.insert(plain.end(), p.begin(), p.end());
        cross.insert(cross.end(), c.begin(), c.end());
        local.insert(local.end(), l.begin(), l.end());
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  r.plain_ms = median(plain);
  r.cross_ms = median(cross);
  r.local_ms = median(local);
  state.counters["one_broker_ms"] = r.plain_ms;
  state.counters["two_nodes_ms"] = r.cross_ms;
  state.counters["one_node_of_cluster_ms"] = r.local_ms;
}

// ---------------------------------------------------------------------------------------
// Idle: many simulated daemons, held by worker processes (this program run with
// --idle-worker), one per node: one process may not hold 30,000 sockets under a hard limit of
// 20,000 descriptors.

// One client WebSocket on a worker's single-threaded io_context, from a source address of the
// caller's, with a read always pending (so pings are answered).
class Peer {
 public:
  explicit Peer(net::io_context& ioc) : ws_(ioc) {}

  void async_open(const net::ip::address& from, std::uint16_t port, std::string target,
                  std::function<void(bool)> done) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    socket.open(net::ip::tcp::v4(), ec);
    if (!ec) socket.bind({from, 0}, ec);
    if (ec) return done(false);
    beast::get_lowest_layer(ws_).async_connect(
        net::ip::tcp::endpoint{net::ip::make_address("127.0.0.1"), port},
        [this, port, target = std::move(target), done = std::move(done)](beast::error_code ec) mutable {
          if (ec) return done(false);
          ws_.async_handshake("127.0.0.1:" + std::to_string(port), target,
                              [this, done = std::move(done)](beast::error_code ec) {
                                if (!ec) read_next();
                                done(!ec);
                              });
        });
  }
  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      buffer_.consume(buffer_.size());
      read_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

// Machine `i` of the idle population: user and node follow from i.
std::string idle_machine(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "mach_%016x", static_cast<unsigned>(i));
  return id;
}
std::string idle_credential(int i) { return "credential-" + std::to_string(i) + std::string(40, 'c'); }
std::string idle_target(int i, int users) {
  return "/daemon?kind=daemon&userId=user" + std::to_string(i % users) + "&machineId=" + idle_machine(i) +
         "&credential=" + idle_credential(i);
}

// The worker: reads commands on standard input, one a line, and answers each on standard
// output, serving its connections meanwhile:
//   connect <tag> <port> <source address> <first> <step> <count> <users>
//     -> "<tag> connected <n> failed <m>": machines first, first+step, ... connected,
//        kHandshakes in flight
//   close <tag> -> "<tag> closed": every connection closed
// It ends at the end of its input.
int idle_worker() {
  raise_descriptor_limit();
  net::io_context ioc;  // declared first: dropped last, with the reads still pending, never run
  std::vector<std::unique_ptr<Peer>> peers;
  std::string input;
  for (;;) {
    ioc.restart();
    ioc.run_for(50ms);  // returns at once when it holds no connection: then poll() waits
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, peers.empty() ? 50 : 0) > 0) {
      char buffer[4096];
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) return 0;
      input.append(buffer, static_cast<std::size_t>(n));
    }
    for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
      std::istringstream command(input.substr(0, end));
      input.erase(0, end + 1);
      std::string verb, tag;
      command >> verb >> tag;
      if (verb == "connect") {
        int port = 0, first = 0, step = 1, count = 0, users = 1;
        std::string source;
        command >> port >> source >> first >> step >> count >> users;
        auto from = net::ip::make_address(source);
        int next = 0, in_flight = 0, upgraded = 0, failed = 0;
        std::function<void()> launch = [&] {
          while (in_flight < kHandshakes && next < count) {
            ++in_flight;
            peers.push_back(std::make_unique<Peer>(ioc));
            peers.back()->async_open(from, static_cast<std::uint16_t>(port),
                                     idle_target(first + step * next++, users), [&](bool ok) {
                                       --in_flight;
                                       ++(ok ? upgraded : failed);
                                       launch();
                                     });
          }
        };
        launch();
        auto deadline = Clock::now() + 300s;
        while (upgraded + failed < count && Clock::now() < deadline) {
          ioc.restart();
          ioc.run_one_for(100ms);
        }
        std::printf("%s connected %d failed %d\n", tag.c_str(), upgraded, count - upgraded);
      } else if (verb == "close") {
        for (auto& peer : peers) peer->close();
        ioc.restart();
        ioc.run();  // the aborted reads, while their peers still exist
        peers.clear();
        std::printf("%s closed\n", tag.c_str());
      }
      std::fflush(stdout);
    }
  }
}

// A worker process and the connections it holds.
class Worker {
 public:
  Worker() : process_(options()) {}

  // Starts connecting; wait() for the outcome.
  void connect(std::uint16_t port, const std::string& source, int first, int step, int count, int users) {
    tag_ = "c" + std::to_string(++commands_);
    process_.write_stdin("connect " + tag_ + " " + std::to_string(port) + " " + source + " " + std::to_string(first) +
                         " " + std::to_string(step) + " " + std::to_string(count) + " " + std::to_string(users) + "\n");
  }
  // The connections made, -1 when the worker did not answer.
  int wait() {
    if (!process_.wait_for_stdout(tag_ + " connected", 310s)) return -1;
    std::string out = process_.stdout_text();
    auto at = out.find(tag_ + " connected ");
    return std::stoi(out.substr(at + tag_.size() + 11));
  }
  bool close() {
    std::string tag = "x" + std::to_string(++commands_);
    process_.write_stdin("close " + tag + "\n");
    return static_cast<bool>(process_.wait_for_stdout(tag + " closed", 60s));
  }

 private:
  static RunningDaemon::Options options() {
    RunningDaemon::Options o;
    o.program = fs::read_symlink("/proc/self/exe");
    o.arguments = {"--idle-worker"};
    o.pipe_stdin = true;
    return o;
  }
  RunningDaemon process_;
  std::string tag_;
  int commands_ = 0;
};

// The RSS of each of `pids` once none moves by more than 1% in half a second.
std::vector<double> settled_rss_kib(const std::vector<pid_t>& pids) {
  std::vector<double> last;
  for (pid_t pid : pids) last.push_back(nolva::test::process_rss_kib(pid));
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(500ms);
    bool still = true;
    for (std::size_t k = 0; k < pids.size(); ++k) {
      double now = nolva::test::process_rss_kib(pids[k]);
      still = still && std::abs(now - last[k]) <= last[k] / 100;
      last[k] = now;
    }
    if (still) break;
  }
  return last;
}

// What one broker process cost for its connections.
struct NodeCost {
  double rss_before_kib = 0, rss_after_kib = 0;
  double connect_cpu_s = 0, idle_cpu_s = 0;
  int connections = 0;
  double rss_per_connection_kib() const { return (rss_after_kib - rss_before_kib) / connections; }
  double connect_us() const { return connect_cpu_s / connections * 1e6; }
  // CPU per second of idling, per connection, in ns.
  double idle_ns() const { return idle_cpu_s / std::chrono::duration<double>(kIdleWindow).count() / connections * 1e9; }
};

// One broker to connect to: its process, its port, the machines its worker connects.
struct Target {
  pid_t pid;
  std::uint16_t port;
  std::string source;
  int first, step, count, users;
};

// Each target's worker connects its machines (all at once), then `ready` is waited for, then
// the costs: RSS before and after, CPU of the connects and of kIdleWindow of idling; `others`
// (the NATS servers): their CPU over the idle window, in `others_idle_cpu`.
std::vector<NodeCost> measure(std::vector<Worker>& workers, const std::vector<Target>& targets,
                              const std::function<bool()>& ready, const std::vector<pid_t>& others,
                              double& others_idle_cpu, std::string& fault) {
  std::vector<pid_t> brokers;
  for (const auto& t : targets) brokers.push_back(t.pid);
  std::vector<NodeCost> costs(brokers.size());
  auto before = settled_rss_kib(brokers);
  std::vector<double> cpu0;
  for (pid_t pid : brokers) cpu0.push_back(cpu_of({pid}));
  auto start = Clock::now();
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const auto& t = targets[k];
    workers[k].connect(t.port, t.source, t.first, t.step, t.count, t.users);
  }
  for (std::size_t k = 0; k < targets.size(); ++k) {
    costs[k].connections = workers[k].wait();
    if (costs[k].connections != targets[k].count)
      fault = "some daemons could not connect: " + std::to_string(costs[k].connections) + " of " +
              std::to_string(targets[k].count);
  }
  auto connected = Clock::now();
  if (fault.empty() && !nolva::test::wait_until(ready, 120s)) fault = "presence never counted every machine";
  std::fprintf(stderr, "  connected in %.1f s, presence complete %.1f s later\n",
               std::chrono::duration<double>(connected - start).count(),
               std::chrono::duration<double>(Clock::now() - connected).count());
  if (!fault.empty()) return costs;
  auto after = settled_rss_kib(brokers);
  std::vector<double> cpu1;
  for (pid_t pid : brokers) cpu1.push_back(cpu_of({pid}));
  double others0 = cpu_of(others);
  std::this_thread::sleep_for(kIdleWindow);
  others_idle_cpu = cpu_of(others) - others0;
  for (std::size_t k = 0; k < brokers.size(); ++k) {
    costs[k].rss_before_kib = before[k];
    costs[k].rss_after_kib = after[k];
    costs[k].connect_cpu_s = cpu1[k] - cpu0[k];
    costs[k].idle_cpu_s = cpu_of({brokers[k]}) - cpu1[k];
  }
  for (std::size_t k = 0; k < targets.size(); ++k) workers[k].close();
  return costs;
}

// Runs `ioc` until `done` holds or `limit` passes; false on the limit.
bool run_until(net::io_context& ioc, const std::function<bool()>& done, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(100ms);
  }
  return true;
}

// The kNodes * kPerNode machines into the cluster's accounts bucket, as add-machine --cluster
// writes them (one record per key), many writes in flight; the seconds it took.
double onboard_cluster(const NatsCluster& nats) {
  net::io_context loop;
  nolva::bus::NatsOptions options;
  options.servers = nats.urls();
  options.name = "cluster_bench";
  auto bus = nolva::bus::connect_nats(loop, options, {});
  if (!bus) throw std::runtime_error("cannot reach the bus: " + bus.error().message());
  auto bucket = bd::open_bucket(**bus, bd::accounts_bucket_options());
  if (!bucket) throw std::runtime_error("accounts bucket: " + bucket.error().message());
  constexpr int kTotal = kNodes * kPerNode, kInFlight = 256;
  int next = 0, done = 0, failed = 0, in_flight = 0;
  auto start = Clock::now();
  std::function<void()> launch = [&] {
    while (in_flight < kInFlight && next < kTotal) {
      int i = next++;
      ++in_flight;
      bd::MachineRecord record{idle_machine(i), "user" + std::to_string(i % (kNodes * kUsersPerNode)),
                               "box-" + std::to_string(i), bd::sha256_hex(idle_credential(i)), "2026-12-18T00:00:00Z"};
      (*bucket)->put(bd::machine_account_key(record.machine_id), bd::encode_record(record),
                     [&](std::optional<nolva::bus::BusError> error) {
                       --in_flight;
                       ++done;
                       failed += error ? 1 : 0;
                       launch();
                     });
    }
  };
  launch();
  if (!run_until(loop, [&] { return done >= kTotal; }, 600s) || failed > 0)
    throw std::runtime_error("onboarding into the bucket failed: " + std::to_string(failed) + " writes refused");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct IdleFigures {
  double onboard_s = 0;
  NodeCost single;                 // the median pair's
  std::vector<NodeCost> nodes;     // the median pair's
  double rss_ratio = 0, connect_ratio = 0, idle_ratio = 0;  // the worst node's, median over pairs
  std::vector<double> rss_ratios, connect_ratios, idle_ratios;
  double nats_rss_mib = 0;  // the largest server's, with 30,000 online
  double nats_idle_cpu = 0;  // all servers, share of a core while idle
  int presence = 0;
} idle_figures;

void BM_Idle(benchmark::State& state) {
  // Each broker and each worker holds 10,000 connections; they inherit this limit.
  constexpr rlim_t kWanted = kPerNode + 1000;
  if (raise_descriptor_limit() < kWanted) {
    state.SkipWithError("too few descriptors: a hard RLIMIT_NOFILE of 11,000 wanted");
    return;
  }
  auto& f = idle_figures;
  std::unique_ptr<NatsCluster> nats;
  std::vector<Worker> workers(kNodes);
  try {
    nats = std::make_unique<NatsCluster>(3);
    f.onboard_s = onboard_cluster(*nats);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::vector<pid_t> servers;
  for (int i = 0; i < nats->size(); ++i) servers.push_back(nats->pid(i));
  const std::string max_connections = std::to_string(kPerNode + 500);
  std::vector<NodeCost> singles;
  std::vector<std::vector<NodeCost>> clusters;
  std::string fault;
  for (auto _ : state) {
    for (int pair = 0; pair < kIdlePairs && fault.empty(); ++pair) {
      // A source address per pair and node, so that no source port is needed twice.
      auto source = [&](int node) { return "127.0." + std::to_string(pair + 1) + "." + std::to_string(node + 2); };
      {
        // One broker without --cluster holding 10,000 of its 10,000 machines.
        TempDir dir;
        BrokerProcess broker({NOLVA_BROKER_PATH, dir.path() / "state", dir.path() / "home"});
        broker.write_accounts(kPerNode, kUsersPerNode);
        if (!broker.serve({"--max-connections", max_connections})) {
          fault = "nolva-broker did not start";
          break;
        }
        std::vector<Target> targets{{broker.pid(), broker.port(), source(kNodes), 0, 1, kPerNode, kUsersPerNode}};
        std::fprintf(stderr, "idle pair %d: one broker\n", pair);
        double unused = 0;
        auto costs = measure(workers, targets, [] { return true; }, {}, unused, fault);
        if (!fault.empty()) break;
        singles.push_back(costs[0]);
      }
      {
        // Three nodes, 10,000 each of the 30,000.
        TempDir dir;
        std::vector<std::unique_ptr<BrokerProcess>> nodes;
        std::vector<Target> targets;
        for (int k = 0; k < kNodes; ++k) {
          std::string name = "p" + std::to_string(pair) + "n" + std::to_string(k + 1);
          nodes.push_back(std::make_unique<BrokerProcess>(BrokerProcess::Options{
              NOLVA_BROKER_PATH, dir.path() / ("state-" + name), dir.path() / ("home-" + name)}));
          if (!nodes.back()->serve({"--max-connections", max_connections, "--cluster", nats->url(k), "--node", name})) {
            fault = "node " + name + " did not start";
            break;
          }
          // Node k holds machines k, k + 3, k + 6, ... of users spread over all nodes.
          targets.push_back({nodes.back()->pid(), nodes.back()->port(), source(k), k, kNodes, kPerNode,
                             kNodes * kUsersPerNode});
        }
        if (!fault.empty()) break;
        // A node reads the accounts bucket whole before it listens.
        std::string everyone = std::to_string(kNodes * kPerNode);
        auto last_check = Clock::now();
        auto ready = [&] {
          if (Clock::now() - last_check < 500ms) return false;
          last_check = Clock::now();
          for (auto& node : nodes)
            if (value_of_metric(node->port(), "nolva_broker_presence_machines") != everyone) return false;
          f.presence = kNodes * kPerNode;  // on every node
          return true;
        };
        std::fprintf(stderr, "idle pair %d: three nodes\n", pair);
        double nats_cpu = 0;
        auto costs = measure(workers, targets, ready, servers, nats_cpu, fault);
        if (!fault.empty()) break;
        f.nats_idle_cpu = nats_cpu / std::chrono::duration<double>(kIdleWindow).count();
        for (pid_t pid : servers) f.nats_rss_mib = std::max(f.nats_rss_mib, nolva::test::process_rss_kib(pid) / 1024);
        clusters.push_back(costs);
      }
    }
  }
  if (!fault.empty() || clusters.empty()) {
    state.SkipWithError(fault.empty() ? "no pair ran" : fault.c_str());
    return;
  }
  for (std::size_t p = 0; p < clusters.size(); ++p) {
    double rss = 0, connect = 0, idle = 0;
    for (const auto& node : clusters[p]) {
      rss = std::max(rss, node.rss_per_connection_kib() / singles[p].rss_per_connection_kib());
      connect = std::max(connect, node.connect_us() / singles[p].connect_us());
      idle = std::max(idle, node.idle_ns() / singles[p].idle_ns());
    }
    f.rss_ratios.push_back(rss);
    f.connect_ratios.push_back(connect);
    f.idle_ratios.push_back(idle);
    std::fprintf(stderr, "idle pair %zu: one broker %.2f KiB, %.0f us, %.0f ns/s per connection; nodes", p,
                 singles[p].rss_per_connection_kib(), singles[p].connect_us(), singles[p].idle_ns());
    for (const auto& node : clusters[p])
      std::fprintf(stderr, " [%.2f KiB, %.0f us, %.0f ns/s]", node.rss_per_connection_kib(), node.connect_us(),
                   node.idle_ns());
    std::fprintf(stderr, "\n");
  }
  f.rss_ratio = median(f.rss_ratios);
  f.connect_ratio = median(f.connect_ratios);
  f.idle_ratio = median(f.idle_ratios);
  f.single = singles[singles.size() / 2];
  f.nodes = clusters[clusters.size() / 2];
  state.counters["rss_ratio"] = f.rss_ratio;
  state.counters["connect_cpu_ratio"] = f.connect_ratio;
  state.counters["idle_cpu_ratio"] = f.idle_ratio;
}

BENCHMARK(BM_Flood)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--idle-worker") return idle_worker();
  ::setenv("NOLVAD_BINARY", NOLVAD_DEFAULT_BINARY, 0);  // the daemon of this build unless told otherwise
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nsummary (each beside its baseline from this run):\n");
  const auto& f = flood_figures;
  if (f.plain_mibps > 0)
    std::printf("  flood of 100 MiB, %d triples, every byte in order: one broker %.1f MiB/s, %.1f ms CPU/MiB; "
                "across two nodes %.1f MiB/s, %.1f ms CPU/MiB (brokers + nats-servers); one node of the cluster "
                "%.1f MiB/s, %.1f ms CPU/MiB\n"
                "    rate across / one broker: pairs %s, median %.2f (goal >= 0.75); CPU per MiB: pairs %s, "
                "median %.2f (goal <= 1.50); one node of the cluster / one broker: rate %.2f, CPU %.2f\n",
                kFloodPairs, f.plain_mibps, f.plain_cpu, f.cross_mibps, f.cross_cpu, f.local_mibps, f.local_cpu,
                listed(f.rate_ratios).c_str(), f.rate_ratio, listed(f.cpu_ratios).c_str(), f.cpu_ratio,
                f.local_rate_ratio, f.local_cpu_ratio);
  const auto& r = read_figures;
  if (r.plain_ms > 0)
    std::printf("  small file read, %d rounds of %d: median one broker %.3f ms, across two nodes %.3f ms, one node "
                "of the cluster %.3f ms: difference %+.3f ms (goal <= +0.5); rounds' differences %s\n",
                kReadRounds, kReadsPerRound, r.plain_ms, r.cross_ms, r.local_ms, r.cross_ms - r.plain_ms,
                listed(r.differences).c_str());
  const auto& i = idle_figures;
  if (!i.nodes.empty()) {
    std::printf("  %d idle daemons over %d nodes (onboarded into the bucket in %.1f s; presence %d on each): one "
                "broker with %d: RSS %.1f -> %.1f MiB, %.2f KiB, connect %.0f us, idle %.0f ns/s per connection\n",
                kNodes * kPerNode, kNodes, i.onboard_s, i.presence, kPerNode, i.single.rss_before_kib / 1024,
                i.single.rss_after_kib / 1024, i.single.rss_per_connection_kib(), i.single.connect_us(),
                i.single.idle_ns());
    for (std::size_t k = 0; k < i.nodes.size(); ++k)
      std::printf("    node %zu: RSS %.1f -> %.1f MiB, %.2f KiB, connect %.0f us, idle %.0f ns/s per connection\n",
                  k + 1, i.nodes[k].rss_before_kib / 1024, i.nodes[k].rss_after_kib / 1024,
                  i.nodes[k].rss_per_connection_kib(), i.nodes[k].connect_us(), i.nodes[k].idle_ns());
    std::printf("    worst node / one broker, median of %d pairs: RSS %.2f (pairs %s), connect CPU %.2f (pairs %s), "
                "idle CPU %.2f (pairs %s) (goal <= 1.20 each); largest nats-server RSS %.1f MiB, the three servers idle %.2f%% of a core\n",
                kIdlePairs, i.rss_ratio, listed(i.rss_ratios).c_str(), i.connect_ratio,
                listed(i.connect_ratios).c_str(), i.idle_ratio, listed(i.idle_ratios).c_str(), i.nats_rss_mib, i.nats_idle_cpu * 100);
  }
  return 0;
}
