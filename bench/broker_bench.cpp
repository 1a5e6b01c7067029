// nolva-broker beside the tests' in-process broker, in one run:
// - Relay: 100 MiB of terminal output (`cat` of a file in a terminal) from the real daemon,
//   straight to the in-process test broker (baseline) and through nolva-broker to one interface,
//   in alternating pairs; figure: the median of the pairs' rate ratios (goal >= 0.90).
// - FileRead/*: the median round trip of a small file read from an interface, through the test
//   broker (baseline) and through nolva-broker; figure: the difference (goal <= 0.2 ms).
// - Stamp: what the broker adds to each daemon envelope it relays (the sender spliced in as the
//   last member) beside the strict decode it already does, on a 16 KiB terminal.output; figure:
//   the stamp's share of the decode (goal <= 5%).
// - Scale: 1,000 daemon-like and 1,000 interface-like connections held idle (with pings) for
//   40 s; figures: nolva-broker's RSS (goal <= 100 MiB) and CPU over the 40 s (goal <= 1% of a
//   core), beside the same broker with no connection.
//
// Run from the build tree (dev preset):
//   build/dev/bench/broker_bench
//   build/dev/bench/broker_bench --benchmark_filter='Relay|FileRead|Stamp'   # skip the 80 s of Scale

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "broker/detail/accounts.hpp"
#include "broker/detail/messages.hpp"
#include "broker/detail/secrets.hpp"
#include "broker/ws_client.hpp"
#include "platform/base64.hpp"
#include "support/fake_broker/fake_broker.hpp"
#include "support/processes.hpp"
#include "support/running_daemon.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nolva::testing::RunningDaemon;
using nolva::testing::TempDir;
using nolva::testing::write_file;
using nolva::test::FakeBroker;
using nolva::test::UiClient;
using nolva::test::UiRequest;
namespace bs = nolva::broker::detail;

constexpr std::size_t kFloodBytes = 100u << 20;

// The figures of this run, printed together at the end beside their goals.
struct Figures {
  double relay_direct_s = 0, relay_broker_s = 0, relay_ratio = 0;
  double read_direct_ms = 0, read_broker_ms = 0;
  double idle_rss_mib = 0, idle_cpu = 0, loaded_rss_mib = 0, loaded_cpu = 0;
  double decode_us = 0, stamp_us = 0;
} figures;

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A git workspace with the flood file and a small file, and a HOME for the daemon.
struct Workspace {
  TempDir dir;
  fs::path repo;
  Workspace() {
    repo = dir.path() / "repo";
    fs::create_directories(repo);
    std::string flood;
    flood.reserve(kFloodBytes);
    for (std::size_t i = 0; flood.size() < kFloodBytes; ++i) flood += "line " + std::to_string(i) + " of the flood\n";
    flood.resize(kFloodBytes);
    write_file(repo / "flood.txt", flood);
    write_file(repo / "small.txt", std::string(200, 'a') + "\n");
    std::string git = "git -C '" + repo.string() + "' -c user.name=B -c user.email=b@example.invalid ";
    if (std::system((git + "init -q -b main && " + git + "add small.txt && " + git + "commit -q -m one").c_str()) != 0)
      throw std::runtime_error("git failed");
    repo = fs::canonical(repo);
  }
};

std::string to_daemon(const std::string& machine, const std::string& id, const std::string& content) {
  return R"({"v":1,"id":")" + id + R"(","to":{"kind":"daemon","machineId":")" + machine +
         R"("},"content":)" + content + "}";
}
std::string create_terminal(const std::string& machine, const std::string& workspace) {
  return to_daemon(machine, "c", R"({"type":"terminal.create.requested","requestId":"c","workspaceId":")" +
                                     workspace + R"(","cols":200,"rows":50})");
}
std::string cat_flood(const std::string& machine, const std::string& terminal) {
  return to_daemon(machine, "i", R"({"type":"terminal.input","terminalId":")" + terminal +
                                     R"(","seq":0,"data":"stty -echo; cat flood.txt; exit\n"})");
}
std::string file_read(const std::string& machine, const std::string& workspace, int n) {
  return to_daemon(machine, "r" + std::to_string(n),
                   R"({"type":"file.read.requested","requestId":"r)" + std::to_string(n) +
                       R"(","workspaceId":")" + workspace + R"(","path":"small.txt"})");
}

// What an interface does with each envelope of the flood: parse, decode, count.
struct Consumer {
  std::size_t bytes = 0;
  std::string terminal;
  bool exited = false;
  void on(const json::value& envelope) {
    const auto& content = envelope.at("content");
    std::string_view type = content.at("type").as_string();
    if (type == "terminal.created") terminal = std::string(content.at("terminalId").as_string());
    if (type == "terminal.output") {
      auto data = nolva::platform::decode_base64(std::string(content.at("data").as_string()));
      if (data) bytes += data->size();
    }
    if (type == "terminal.exited") exited = true;
  }
};

// nolva-broker serving a temporary state folder, with one machine and one console token.
struct RealBroker {
  TempDir state;
  TempDir home;
  std::unique_ptr<RunningDaemon> process;
  std::uint16_t port = 0;
  std::string machine, token;

  RealBroker() {
    RunningDaemon::Options o;
    o.program = NOLVA_BROKER_PATH;
    o.arguments = {"serve", "--listen", "127.0.0.1:0", "--state", state.path().string()};
    o.home = home.path();
    process = std::make_unique<RunningDaemon>(o);
    if (!process->wait_for_stdout("listening ")) throw std::runtime_error("nolva-broker did not start");
    std::string out = process->stdout_text();
    port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("127.0.0.1:") + 10)));
  }
  ~RealBroker() {
    process->signal(SIGTERM);
    process->wait_exit();
  }
  std::string tool(std::vector<std::string> args, const fs::path& tool_home) {
    args.insert(args.end(), {"--state", state.path().string()});
    RunningDaemon::Options o;
    o.program = NOLVA_BROKER_PATH;
    o.arguments = args;
    o.home = tool_home;
    RunningDaemon run(o);
    run.wait_exit();
    return run.stdout_text();
  }
  // Onboards a daemon HOME (with `repo` registered) and a console token.
  void onboard(const fs::path& daemon_home, const fs::path& repo) {
    nolva::testing::write_daemon_config(daemon_home, {}, {repo});
    fs::remove(daemon_home / ".config/nolva/credentials.json");
    std::string out = tool({"add-machine", "--user", "bench", "--broker-url",
                            "ws://127.0.0.1:" + std::to_string(port) + "/daemon"}, daemon_home);
    machine = out.substr(0, out.find('\n'));
    out = tool({"add-ui", "--user", "bench"}, home.path());
    token = out.substr(out.find("token=") + 6);
    token.resize(token.find('\n'));
    std::this_thread::sleep_for(200ms);  // the broker reloads on the SIGHUP add-ui sent
  }
  UiRequest ui() const {
    UiRequest r;
    r.port = port;
    r.headers["Authorization"] = "Bearer " + token;
    return r;
  }
};

// The real daemon, its HOME registering `repo`, connected straight to the test broker.
std::unique_ptr<RunningDaemon> start_daemon_on(const FakeBroker& broker, const FakeBroker::Options& options,
                                               const fs::path& home, const fs::path& repo) {
  nolva::testing::write_daemon_config(home, {options.user_id, options.machine_id, options.credential}, {repo});
  RunningDaemon::Options run;
  run.home = home;
  run.arguments = {"run", "--broker-url", broker.url()};
  auto daemon = std::make_unique<RunningDaemon>(run);
  daemon->wait_for_stdout("[daemon] running");
  return daemon;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

constexpr int kRelayPairs = 3;

// The flood through both paths in turn, direct then through nolva-broker, kRelayPairs times,
// so that a machine whose speed drifts slows both sides of each pair alike; the figure is the
// median of the pairs' rate ratios.
void BM_Relay(benchmark::State& state) {
  Workspace ws;

  TempDir direct_home;
  Consumer direct;
  std::mutex mutex;
  FakeBroker::Options options;
  options.keep_events = false;
  options.daemon_text_sink = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    direct.on(json::parse(text));
  };
  FakeBroker fake_broker(options);
  auto direct_daemon = start_daemon_on(fake_broker, options, direct_home.path(), ws.repo);
  std::string direct_workspace = nolva::workspace::workspace_id(options.machine_id, ws.repo);
  auto run_direct = [&] {
    {
      std::lock_guard lock(mutex);
      direct = Consumer{};
    }
    fake_broker.send_text(create_terminal(options.machine_id, direct_workspace));
    nolva::test::wait_until([&] { std::lock_guard lock(mutex); return !direct.terminal.empty(); });
    auto start = Clock::now();
    fake_broker.send_text(cat_flood(options.machine_id, direct.terminal));
    nolva::test::wait_until([&] { std::lock_guard lock(mutex); return direct.exited; }, 300s);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  TempDir broker_home;
  RealBroker broker;
  broker.onboard(broker_home.path(), ws.repo);
  RunningDaemon::Options run;
  run.home = broker_home.path();
  RunningDaemon broker_daemon(run);
  UiClient ui(broker.ui());
  ui.wait_for("broker.hello");
  nolva::test::wait_until([&] { return broker.process->stdout_text().find("daemon connected") != std::string::npos; });
  std::string broker_workspace = nolva::workspace::workspace_id(broker.machine, ws.repo);
  Consumer relayed;
  auto run_broker = [&] {
    relayed = Consumer{};
    ui.send(create_terminal(broker.machine, broker_workspace));
    while (relayed.terminal.empty()) {
      auto m = ui.read(10s);
      if (!m) break;
      relayed.on(*m);
    }
    auto start = Clock::now();
    ui.send(cat_flood(broker.machine, relayed.terminal));
    while (!relayed.exited) {
      auto m = ui.read(60s);
      if (!m) break;
      relayed.on(*m);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  std::vector<double> direct_s, broker_s, ratios;
  for (auto _ : state) {
    for (int pair = 0; pair < kRelayPairs; ++pair) {
      direct_s.push_back(run_direct());
      broker_s.push_back(run_broker());
      ratios.push_back(direct_s.back() / broker_s.back());
    }
  }
  figures.relay_direct_s = median(direct_s);
  figures.relay_broker_s = median(broker_s);
  figures.relay_ratio = median(ratios);
  state.counters["MiB"] = static_cast<double>(relayed.bytes) / (1 << 20);
  state.counters["direct_MiB/s"] = static_cast<double>(relayed.bytes) / (1 << 20) / figures.relay_direct_s;
  state.counters["broker_MiB/s"] = static_cast<double>(relayed.bytes) / (1 << 20) / figures.relay_broker_s;
  state.counters["rate_ratio"] = figures.relay_ratio;
  fake_broker.send_close();
  direct_daemon->wait_exit();
}


constexpr int kReads = 2000;

// The median of kReads file-read round trips, one at a time.
double median_read_ms(UiClient& ui, const std::string& machine, const std::string& workspace) {
  std::vector<double> samples;
  for (int i = 0; i < kReads; ++i) {
    auto start = Clock::now();
    ui.send(file_read(machine, workspace, i));
    if (!ui.wait_for("file.read.result", 10s)) break;
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(std::move(samples));
}

void BM_FileRead_Direct(benchmark::State& state) {
  Workspace ws;
  TempDir home;
  FakeBroker::Options options;
  options.keep_events = false;
  FakeBroker broker(options);
  auto daemon = start_daemon_on(broker, options, home.path(), ws.repo);
  std::string url = broker.ui_url();
  UiRequest r;
  r.port = broker.port();
  r.target = url.substr(url.find('/', 5));
  UiClient ui(r);
  std::string workspace = nolva::workspace::workspace_id(options.machine_id, ws.repo);
  for (auto _ : state) figures.read_direct_ms = median_read_ms(ui, options.machine_id, workspace);
  state.counters["median_ms"] = figures.read_direct_ms;
  broker.send_close();
  daemon->wait_exit();
}

void BM_FileRead_NolvaBroker(benchmark::State& state) {
  Workspace ws;
  TempDir home;
  RealBroker broker;
  broker.onboard(home.path(), ws.repo);
  RunningDaemon::Options run;
  run.home = home.path();
  RunningDaemon daemon(run);
  nolva::test::wait_until([&] { return broker.process->stdout_text().find("daemon connected") != std::string::npos; });
  UiClient ui(broker.ui());
  std::string workspace = nolva::workspace::workspace_id(broker.machine, ws.repo);
  for (auto _ : state) figures.read_broker_ms = median_read_ms(ui, broker.machine, workspace);
  state.counters["median_ms"] = figures.read_broker_ms;
}

// A daemon's terminal.output as it writes it: 16 KiB of output, base64.
std::string terminal_output_text() {
  std::string bytes(16u << 10, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>("line of output\n"[i % 15]);
  return R"({"v":1,"id":"msg_term_mach_0123456789abcdef_1_0","to":{"kind":"allUserUis"},"content":{"type":"terminal.output","terminalId":"term_mach_0123456789abcdef_1","seq":0,"encoding":"base64","byteLength":)" +
         std::to_string(bytes.size()) + R"(,"data":")" + nolva::platform::encode_base64(bytes) + R"("}})";
}

double micros_per_iteration(Clock::time_point start, const benchmark::State& state) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_Stamp_Decode(benchmark::State& state) {
  std::string text = terminal_output_text();
  auto start = Clock::now();
  for (auto _ : state) {
    auto decoded = nolva::protocol::decode_envelope(text);
    benchmark::DoNotOptimize(decoded);
  }
  figures.decode_us = micros_per_iteration(start, state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Stamp_Splice(benchmark::State& state) {
  std::string text = terminal_output_text();
  auto decoded = nolva::protocol::decode_envelope(text);
  if (!decoded) {
    state.SkipWithError("the sample does not decode");
    return;
  }
  // As the broker reads it: with room for the sender after it, which is taken out again after
  // each turn (a move of the closing brace) so that every turn stamps the same text.
  text.reserve(text.size() + 128);
  auto start = Clock::now();
  for (auto _ : state) {
    text = bs::stamp_sender(std::move(text), *decoded, "mach_0123456789abcdef");
    benchmark::DoNotOptimize(text.data());
    text.erase(text.rfind(R"(,"from":)"), text.size() - 1 - text.rfind(R"(,"from":)"));
  }
  figures.stamp_us = micros_per_iteration(start, state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Many idle WebSocket clients on one io_context, each keeping a read pending so that pings
// are answered.
struct IdleClients {
  net::io_context ioc;
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> streams;
  std::vector<std::unique_ptr<beast::flat_buffer>> buffers;
  std::atomic<int> failed{0};

  bool open(std::uint16_t port, const std::string& target, const std::string& bearer) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    if (!bearer.empty())
      ws->set_option(websocket::stream_base::decorator(
          [bearer](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + bearer); }));
    ws->handshake("127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) return false;
    buffers.push_back(std::make_unique<beast::flat_buffer>());
    streams.push_back(std::move(ws));
    read(streams.size() - 1);
    return true;
  }
  void read(std::size_t i) {
    streams[i]->async_read(*buffers[i], [this, i](beast::error_code ec, std::size_t) {
      if (ec) {
        ++failed;
        return;
      }
      buffers[i]->clear();
      read(i);
    });
  }
};

void BM_Scale(benchmark::State& state) {
  struct rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &files);

  RealBroker broker;
  // 1,000 machines written straight into the state file (add-machine would fsync each).
  bs::Accounts accounts;
  std::vector<std::string> credentials;
  for (int i = 0; i < 1000; ++i) {
    credentials.push_back("credential-" + std::to_string(i));
    accounts.add_machine({"mach_" + std::to_string(i), "user" + std::to_string(i % 100), "box",
                            bs::sha256_hex(credentials.back()), bs::rfc3339_now()});
  }
  accounts.add_ui_token({"ui_0", "user0", bs::sha256_hex("scale-token"), bs::rfc3339_now()});
  write_file(broker.state.path() / "accounts.json", bs::encode_accounts(accounts));
  broker.process->signal(SIGHUP);
  nolva::test::wait_until([&] { return broker.process->stdout_text().find("machines=1000") != std::string::npos; });

  pid_t pid = broker.process->pid();
  auto window = 40s;
  double cpu0 = nolva::test::process_cpu_seconds(pid).value_or(0);
  std::this_thread::sleep_for(window);
  figures.idle_cpu = (nolva::test::process_cpu_seconds(pid).value_or(0) - cpu0) / 40.0;
  figures.idle_rss_mib = rss_mib(pid);

  IdleClients clients;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      std::string target = "/daemon?kind=daemon&userId=user" + std::to_string(i % 100) + "&machineId=mach_" +
                           std::to_string(i) + "&credential=" + credentials[i];
      if (!clients.open(broker.port, target, "")) state.SkipWithError("a daemon connection failed");
      if (!clients.open(broker.port, "/ui", "scale-token")) state.SkipWithError("an interface connection failed");
    }
    std::thread runner([&] { clients.ioc.run_for(window + 5s); });
    std::this_thread::sleep_for(2s);  // the greetings are read
    double cpu1 = nolva::test::process_cpu_seconds(pid).value_or(0);
    std::this_thread::sleep_for(window);
    figures.loaded_cpu = (nolva::test::process_cpu_seconds(pid).value_or(0) - cpu1) / 40.0;
    figures.loaded_rss_mib = rss_mib(pid);
    runner.join();
  }
  state.counters["connections"] = static_cast<double>(clients.streams.size());
  state.counters["dropped"] = clients.failed.load();
  state.counters["rss_MiB"] = figures.loaded_rss_mib;
  state.counters["cpu_pct"] = figures.loaded_cpu * 100;
}

BENCHMARK(BM_Relay)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FileRead_Direct)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileRead_NolvaBroker)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stamp_Decode)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stamp_Splice)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scale)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nsummary (each beside its baseline from this run):\n");
  if (figures.relay_direct_s > 0 && figures.relay_broker_s > 0)
    std::printf("  relay 100 MiB, %d pairs: direct median %.2f s, through nolva-broker median %.2f s: "
                "median rate ratio %.2f (goal >= 0.90)\n",
                kRelayPairs, figures.relay_direct_s, figures.relay_broker_s, figures.relay_ratio);
  if (figures.read_direct_ms > 0 && figures.read_broker_ms > 0)
    std::printf("  file read median: test broker %.3f ms, nolva-broker %.3f ms: added %.3f ms (goal <= 0.2)\n",
                figures.read_direct_ms, figures.read_broker_ms, figures.read_broker_ms - figures.read_direct_ms);
  if (figures.decode_us > 0 && figures.stamp_us > 0)
    std::printf("  16 KiB terminal.output from a daemon: strict decode %.1f us, sender stamp %.2f us: "
                "%.1f%% of the decode (goal <= 5%%)\n",
                figures.decode_us, figures.stamp_us, 100 * figures.stamp_us / figures.decode_us);
  if (figures.loaded_rss_mib > 0)
    std::printf("  2,000 idle connections: RSS %.1f MiB (no connection: %.1f MiB; goal <= 100), CPU %.2f%% of a core "
                "(no connection: %.2f%%; goal <= 1%%)\n",
                figures.loaded_rss_mib, figures.idle_rss_mib, figures.loaded_cpu * 100, figures.idle_cpu * 100);
  return 0;
}
