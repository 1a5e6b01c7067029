// Terminal output end to end. One terminal runs `cat` of a 100 MiB text file; the daemon (a
// child process) sends it to the in-process test broker, whose consumer checks that `seq` is
// contiguous, that no message carries more than 16384 bytes and that every byte arrived (length
// and hash of the decoded stream). Beside it, in the same run, the bare limit: the same `cat`
// on a default-mode PTY read by a minimal loop of 8192-byte reads.
//
// Every daemon figure is taken twice: with the daemon's loop as it is (sleeping until
// something happens) and with the loop it had before, which waited a fixed 10 ms every turn
// (bench_daemon --fixed-read-wait-ms 10; "10ms loop" in the summary).
//
// Figures (the summary after the table puts each beside its goal):
// - throughput over ws:// and over TLS, as a ratio of the bare PTY (goals >= 0.85, >= 0.80);
// - the daemon's CPU seconds (utime+stime) per 100 MiB beside the bare reader's (goal <= 2x);
//   neither may be worse than the 10 ms loop's, also compared in alternating pairs;
// - the daemon's peak RSS (VmHWM) with 1 and with 50 flooding terminals (goals <= 15 MiB,
//   <= 50 x 512 KiB + 32 MiB);
// - one idle terminal over 60 s: the context switches per second of all the daemon's threads
//   and its CPU as percent of a core (goals <= 2/s, <= 0.05%);
// - the echo of one keystroke, from the input sent to its output at the broker: median and
//   p99 of 200 keystrokes typed one at a time (goal: within the 50 ms batching window).
//
// Run from the build tree (dev preset):
//   build/dev/bench/terminal_bench --benchmark_repetitions=3
//   build/dev/bench/terminal_bench --benchmark_filter='Bare|Flood/'   # skip the idle minutes
// The TLS and the 10 ms runs use bench_daemon (next to this program), which trusts the
// bench's test CA and can select the old loop.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/base64.hpp"
#include "platform/pty.hpp"
#include "support/fake_broker/fake_broker.hpp"
#include "support/fake_broker/test_pki.hpp"
#include "support/processes.hpp"
#include "support/running_daemon.hpp"
#include "workspace/workspace.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nolva::test::BrokerEvent;
using nolva::test::process_cpu_seconds;
using nolva::test::thread_costs;
using nolva::test::FakeBroker;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kFloodBytes = 100 * kMiB;
constexpr std::size_t kSmallFloodBytes = 8 * kMiB;  // each of the 50 terminals
constexpr int kManyTerminals = 50;
constexpr std::size_t kMaxChunk = 16384;
constexpr auto kIdleWindow = 60s;
constexpr int kKeystrokes = 200;
constexpr auto kGiveUp = 10min;

// A hash of a byte stream that does not depend on how the stream was cut into pieces.
class StreamHash {
 public:
  void update(std::string_view bytes) {
    length_ += bytes.size();
    std::size_t i = 0;
    while (carry_len_ > 0 && carry_len_ < 8 && i < bytes.size()) carry_[carry_len_++] = bytes[i++];
    if (carry_len_ == 8) {
      mix(carry_);
      carry_len_ = 0;
    }
    for (; i + 8 <= bytes.size(); i += 8) mix(bytes.data() + i);
    for (; i < bytes.size(); ++i) carry_[carry_len_++] = bytes[i];
  }
  std::uint64_t digest() const {
    char tail[8] = {};
    std::memcpy(tail, carry_, carry_len_);
    std::uint64_t w;
    std::memcpy(&w, tail, 8);
    std::uint64_t h = (state_ ^ w ^ carry_len_) * kPrime;
    return (h ^ (h >> 29) ^ length_) * kPrime;
  }
  std::uint64_t length() const { return length_; }

 private:
  static constexpr std::uint64_t kPrime = 0x9E3779B97F4A7C15ull;
  void mix(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    state_ = ((state_ ^ w) * kPrime);
    state_ ^= state_ >> 31;
  }
  std::uint64_t state_ = 0x243F6A8885A308D3ull;
  std::uint64_t length_ = 0;
  char carry_[8] = {};
  std::size_t carry_len_ = 0;
};

// What a default-mode PTY turns the file into: every "\n" becomes "\r\n".
struct Expected {
  std::uint64_t length = 0;
  std::uint64_t hash = 0;
};

// The files a run needs, made once: a HOME with settings and credentials, a workspace, the
// flood files and a "shell" that is nothing but `cat` of one of them.
class BenchFiles {
 public:
  static BenchFiles& get() {
    static BenchFiles files;
    return files;
  }
  ~BenchFiles() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path workspace() const { return root_ / "workspace"; }
  fs::path flood_file() const { return root_ / "flood.txt"; }
  fs::path small_flood_file() const { return root_ / "flood-small.txt"; }
  fs::path cat_shell() const { return root_ / "cat-shell"; }
  const Expected& expected(const fs::path& file) const { return expected_.at(file); }

  void write_config(const std::string& machine, const std::string& user,
                    const std::string& credential) const {
    nolva::testing::write_daemon_config(home(), {user, machine, credential}, {workspace()});
  }

 private:
  BenchFiles() {
    std::string dir = (fs::temp_directory_path() / "terminal_bench_XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(dir);
    fs::create_directories(workspace());
    make_flood(flood_file(), kFloodBytes);
    make_flood(small_flood_file(), kSmallFloodBytes);
    write(cat_shell(), "#!/bin/sh\nexec cat \"$NOLVA_BENCH_FLOOD_FILE\"\n");
    fs::permissions(cat_shell(), fs::perms::owner_all);
  }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Numbered lines of ordinary text, so a lost or repeated piece changes the hash.
  void make_flood(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    StreamHash hash;
    std::string line, translated;
    for (std::size_t written = 0, n = 0; written < size; ++n) {
      line = "line " + std::to_string(n) +
             ": the quick brown fox jumps over the lazy dog 0123456789 ~!@#$%^&*()\n";
      if (written + line.size() > size) line = std::string(size - written - 1, '.') + "\n";
      out << line;
      written += line.size();
      translated.assign(line, 0, line.size() - 1);
      translated += "\r\n";
      hash.update(translated);
    }
    expected_[path] = Expected{hash.length(), hash.digest()};
  }

  fs::path root_;
  std::map<fs::path, Expected> expected_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident set size, in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The content of a terminal message from the daemon; nothing for any other message.
std::optional<json::object> terminal_content(const std::string& text) {
  if (text.find("\"type\":\"terminal.") == std::string::npos) return std::nullopt;
  return std::move(json::parse(text).at("content").as_object());
}

// Checks every terminal's output stream as the broker receives it.
class StreamChecker {
 public:
  struct Terminal {
    std::uint64_t next_seq = 0;
    StreamHash hash;
    std::size_t largest = 0;
    std::string fault;  // the first, if any
    bool exited = false;
    Clock::time_point exited_at;
  };

  void on_text(const std::string& text) {
    auto message = terminal_content(text);
    if (!message) return;
    const json::object& content = *message;
    const json::string& type = content.at("type").as_string();
    std::lock_guard lock(mutex_);
    if (type == "terminal.output") {
      Terminal& t = terminals_[std::string(content.at("terminalId").as_string())];
      auto seq = content.at("seq").to_number<std::uint64_t>();
      auto bytes = nolva::platform::decode_base64(content.at("data").as_string());
      if (!bytes) {
        note(t, "undecodable data");
        return;
      }
      if (seq != t.next_seq)
        note(t, "seq " + std::to_string(seq) + " after " + std::to_string(t.next_seq) + " bytes");
      if (bytes->size() != content.at("byteLength").to_number<std::uint64_t>())
        note(t, "byteLength differs from the data");
      t.largest = std::max(t.largest, bytes->size());
      t.next_seq = seq + bytes->size();
      t.hash.update(*bytes);
    } else if (type == "terminal.exited") {
      Terminal& t = terminals_[std::string(content.at("terminalId").as_string())];
      t.exited = true;
      t.exited_at = Clock::now();
      ++exits_;
      changed_.notify_all();
    }
  }

  bool wait_for_exits(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGiveUp, [&] { return exits_ >= count; });
  }

  // Empty when every terminal delivered exactly `want`; else what went wrong.
  std::string verify(const Expected& want) {
    std::lock_guard lock(mutex_);
    for (auto& [id, t] : terminals_) {
      if (!t.fault.empty()) return id + ": " + t.fault;
      if (t.hash.length() != want.length || t.hash.digest() != want.hash)
        return id + ": got " + std::to_string(t.hash.length()) + " bytes, want " +
               std::to_string(want.length) + (t.hash.length() == want.length ? " (content differs)" : "");
      if (t.largest > kMaxChunk) return id + ": a message of " + std::to_string(t.largest) + " bytes";
    }
    return {};
  }

  Clock::time_point last_exit() {
    std::lock_guard lock(mutex_);
    Clock::time_point last{};
    for (auto& [id, t] : terminals_) last = std::max(last, t.exited_at);
    return last;
  }

 private:
  static void note(Terminal& t, std::string what) {
    if (t.fault.empty()) t.fault = std::move(what);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Terminal> terminals_;
  int exits_ = 0;
};

// One daemon process with its output in files of the bench directory.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& binary, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : environment) env[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path& dir = BenchFiles::get().root();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "daemon.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "daemon.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
    }
  }
  ~DaemonProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits (bounded) for the daemon to exit after the broker's close.
  void wait_exit() {
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = -1;
};

std::string envelope(const std::string& id, const std::string& content) {
  return "{\"v\":1,\"id\":\"" + id +
         "\",\"to\":{\"kind\":\"daemon\",\"machineId\":\"machine-1\"},\"content\":" + content + "}";
}

struct FloodResult {
  double seconds = 0;
  double daemon_cpu = 0;
  double peak_rss_mib = 0;
  std::string error;
};

enum class Transport { Ws, Tls };

// The daemon's loop: as it is, or waiting a fixed 10 ms every turn as it did before.
enum class Loop { Sleeping, Fixed10ms };

// The key of a figure taken with `loop`.
std::string with_loop(const std::string& key, Loop loop) {
  return loop == Loop::Sleeping ? key : key + "_10ms";
}

struct DaemonCommand {
  std::string binary;
  std::vector<std::string> arguments;
};

// The installed daemon when it can serve; bench_daemon for a test CA or the old loop.
DaemonCommand daemon_command(const std::string& url, Loop loop,
                             const fs::path& trust_roots = {}) {
  if (loop == Loop::Sleeping && trust_roots.empty()) return {NOLVAD_PATH, {"run", "--broker-url", url}};
  DaemonCommand command{BENCH_DAEMON_PATH, {"--broker-url", url}};
  if (!trust_roots.empty()) command.arguments.insert(command.arguments.end(), {"--trust-roots", trust_roots.string()});
  if (loop == Loop::Fixed10ms) command.arguments.insert(command.arguments.end(), {"--fixed-read-wait-ms", "10"});
  return command;
}

// Starts a daemon against a fresh test broker, opens `terminals` terminals whose shell cats
// `file`, and waits until every one has exited.
FloodResult run_flood(Transport transport, Loop loop, int terminals, const fs::path& file) {
  BenchFiles& files = BenchFiles::get();
  StreamChecker checker;
  FakeBroker::Options options;
  options.daemon_text_sink = [&checker](const std::string& text) { checker.on_text(text); };
  std::optional<nolva::test::TestCa> ca;
  if (transport == Transport::Tls) {
    ca.emplace("terminal bench CA");
    options.tls = ca->issue("IP:127.0.0.1");
  }
  FakeBroker broker(options);
  files.write_config(options.machine_id, options.user_id, options.credential);

  std::map<std::string, std::string> env{{"HOME", files.home().string()},
                                         {"SHELL", files.cat_shell().string()},
                                         {"NOLVA_BENCH_FLOOD_FILE", file.string()}};
  fs::path roots;
  if (transport == Transport::Tls) {
    roots = files.root() / "ca.pem";
    std::ofstream(roots) << ca->cert_pem();
  }
  DaemonCommand command = daemon_command(broker.url(), loop, roots);
  DaemonProcess daemon(command.binary, command.arguments, env);
  FloodResult result;
  auto connected = broker.wait_for(
      [](const BrokerEvent& e) { return e.kind == BrokerEvent::Kind::DaemonConnected; }, 20s);
  if (!connected.event) {
    result.error = "the daemon did not connect; saw " + connected.seen;
    return result;
  }

  std::string ws = nolva::workspace::workspace_id(options.machine_id, files.workspace());
  const double cpu_before = process_cpu_seconds(daemon.pid()).value_or(0);
  const auto start = Clock::now();
  for (int i = 0; i < terminals; ++i) {
    broker.send_text(envelope("c" + std::to_string(i),
                              R"({"type":"terminal.create.requested","requestId":"r)" +
                                  std::to_string(i) + R"(","workspaceId":")" + ws +
                                  R"(","cols":80,"rows":24})"));
  }
  if (!checker.wait_for_exits(terminals)) {
    result.error = "not every terminal exited";
    return result;
  }
  result.seconds = std::chrono::duration<double>(checker.last_exit() - start).count();
  result.daemon_cpu = process_cpu_seconds(daemon.pid()).value_or(0) - cpu_before;
  result.peak_rss_mib = peak_rss_mib(daemon.pid());
  result.error = checker.verify(files.expected(file));
  broker.send_close();
  daemon.wait_exit();
  return result;
}

struct BareResult {
  double seconds = 0;
  double reader_cpu = 0;
  std::string error;
};

// The same cat on a bare PTY: a blocking read loop of 8192 bytes, nothing else.
BareResult run_bare(const fs::path& file) {
  BareResult result;
  auto pty = nolva::platform::Pty::open({});
  if (!pty) {
    result.error = pty.error().message();
    return result;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const int master = pty->master_fd();
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
  const double cpu_before = thread_cpu_seconds();
  const auto start = Clock::now();
  auto child = pty->spawn({"cat", {file.string()}, env, ""});
  if (!child) {
    result.error = child.error().message();
    return result;
  }
  pty->close_slave();
  char buffer[8192];
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the slave side is closed
  }
  result.seconds = seconds_since(start);
  result.reader_cpu = thread_cpu_seconds() - cpu_before;
  (void)child->wait();
  const Expected& want = BenchFiles::get().expected(file);
  if (total != want.length)
    result.error = "read " + std::to_string(total) + " bytes, want " + std::to_string(want.length);
  return result;
}

// Figures kept for the summary, by name, one per repetition.
std::map<std::string, std::vector<double>>& figures() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

void BM_BarePty(benchmark::State& state) {
  const fs::path file = BenchFiles::get().flood_file();
  for (auto _ : state) {
    BareResult r = run_bare(file);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    state.counters["cpu_s_per_100MiB"] = r.reader_cpu * (100.0 * kMiB) / kFloodBytes;
    figures()["bare_MiBps"].push_back(kFloodBytes / kMiB / r.seconds);
    figures()["bare_cpu"].push_back(r.reader_cpu * (100.0 * kMiB) / kFloodBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFloodBytes));
}
BENCHMARK(BM_BarePty)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Flood(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(0));
  const auto loop = static_cast<Loop>(state.range(1));
  const std::string name = with_loop(transport == Transport::Tls ? "tls" : "ws", loop);
  const fs::path file = BenchFiles::get().flood_file();
  for (auto _ : state) {
    FloodResult r = run_flood(transport, loop, 1, file);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    const double cpu = r.daemon_cpu * (100.0 * kMiB) / kFloodBytes;
    state.counters["daemon_cpu_s_per_100MiB"] = cpu;
    state.counters["peak_rss_MiB"] = r.peak_rss_mib;
    figures()[name + "_MiBps"].push_back(kFloodBytes / kMiB / r.seconds);
    figures()[name + "_cpu"].push_back(cpu);
    figures()[name + "_rss"].push_back(r.peak_rss_mib);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFloodBytes));
}
BENCHMARK(BM_Flood)
    ->ArgNames({"tls", "loop10ms"})
    ->ArgsProduct({{static_cast<int>(Transport::Ws), static_cast<int>(Transport::Tls)},
                   {static_cast<int>(Loop::Sleeping), static_cast<int>(Loop::Fixed10ms)}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The two loops' floods in alternating pairs (which goes first alternates too), so a load
// that drifts during the run weighs on both alike: the ratios of each pair, sleeping loop over
// 10 ms loop.
constexpr int kFloodPairs = 5;
void BM_FloodPairs(benchmark::State& state) {
  const fs::path file = BenchFiles::get().flood_file();
  for (auto _ : state) {
    double seconds = 0;
    for (int pair = 0; pair < kFloodPairs; ++pair) {
      FloodResult r[2];
      for (int i = 0; i < 2; ++i) {
        const Loop loop = (i + pair) % 2 == 0 ? Loop::Sleeping : Loop::Fixed10ms;
        FloodResult& out = r[static_cast<int>(loop)];
        out = run_flood(Transport::Ws, loop, 1, file);
        if (!out.error.empty()) {
          state.SkipWithError(out.error.c_str());
          return;
        }
        seconds += out.seconds;
      }
      const auto sleeping = static_cast<int>(Loop::Sleeping);
      const auto fixed = static_cast<int>(Loop::Fixed10ms);
      figures()["pair_rate_ratio"].push_back(r[fixed].seconds / r[sleeping].seconds);
      figures()["pair_cpu_ratio"].push_back(r[sleeping].daemon_cpu / r[fixed].daemon_cpu);
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_FloodPairs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FloodFiftyTerminals(benchmark::State& state) {
  const fs::path file = BenchFiles::get().small_flood_file();
  for (auto _ : state) {
    FloodResult r = run_flood(Transport::Ws, Loop::Sleeping, kManyTerminals, file);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    state.counters["peak_rss_MiB"] = r.peak_rss_mib;
    figures()["fifty_rss"].push_back(r.peak_rss_mib);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kManyTerminals * kSmallFloodBytes));
}
BENCHMARK(BM_FloodFiftyTerminals)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A daemon with one terminal running /bin/sh, its prompt printed and settled. The broker
// notes when each of the terminal's output messages arrives.
class OneShell {
 public:
  explicit OneShell(Loop loop) : broker_(options()) {
    BenchFiles& files = BenchFiles::get();
    files.write_config(broker_options_.machine_id, broker_options_.user_id,
                       broker_options_.credential);
    DaemonCommand command = daemon_command(broker_.url(), loop);
    daemon_.emplace(command.binary, command.arguments,
                    std::map<std::string, std::string>{{"HOME", files.home().string()},
                                                       {"SHELL", "/bin/sh"}});
    if (!broker_.wait_for([](const BrokerEvent& e) { return e.kind == BrokerEvent::Kind::DaemonConnected; },
                          20s).event) {
      error_ = "the daemon did not connect";
      return;
    }
    std::string ws = nolva::workspace::workspace_id(broker_options_.machine_id, files.workspace());
    broker_.send_text(envelope("c", R"({"type":"terminal.create.requested","requestId":"r","workspaceId":")" +
                                        ws + R"(","cols":80,"rows":24})"));
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] { return !terminal_.empty(); })) {
      error_ = "no terminal.created";
      return;
    }
    lock.unlock();
    // Let the shell print its prompt and settle.
    std::this_thread::sleep_for(1s);
  }
  ~OneShell() {
    broker_.send_close();
    if (daemon_) daemon_->wait_exit();
  }

  const std::string& error() const { return error_; }
  pid_t pid() const { return daemon_->pid(); }

  // Types one key and returns how long until output came back; nothing when none did.
  std::optional<std::chrono::duration<double, std::milli>> echo(std::uint64_t seq) {
    std::unique_lock lock(mutex_);
    const std::size_t seen = arrivals_.size();
    lock.unlock();
    const auto sent = Clock::now();
    broker_.send_text(envelope("i" + std::to_string(seq),
                               R"({"type":"terminal.input","terminalId":")" + terminal_ +
                                   R"(","seq":)" + std::to_string(seq) + R"(,"data":"a"})"));
    lock.lock();
    if (!changed_.wait_for(lock, 5s, [&] { return arrivals_.size() > seen; })) return std::nullopt;
    return arrivals_[seen] - sent;
  }

 private:
  FakeBroker::Options options() {
    broker_options_.daemon_text_sink = [this](const std::string& text) { on_text(text); };
    return broker_options_;
  }

  void on_text(const std::string& text) {
    const auto now = Clock::now();
    auto content = terminal_content(text);
    if (!content) return;
    std::lock_guard lock(mutex_);
    if (content->at("type") == "terminal.created") terminal_ = content->at("terminalId").as_string();
    if (content->at("type") == "terminal.output") arrivals_.push_back(now);
    changed_.notify_all();
  }

  FakeBroker::Options broker_options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string terminal_;
  std::vector<Clock::time_point> arrivals_;
  FakeBroker broker_;
  std::optional<DaemonProcess> daemon_;
  std::string error_;
};

// Null, and the benchmark skipped, when the shell did not start.
std::unique_ptr<OneShell> start_shell(benchmark::State& state, Loop loop) {
  auto shell = std::make_unique<OneShell>(loop);
  if (shell->error().empty()) return shell;
  state.SkipWithError(shell->error().c_str());
  return nullptr;
}

// One run with each loop.
void with_both_loops(benchmark::internal::Benchmark* b) {
  b->ArgName("loop10ms")
      ->Arg(static_cast<int>(Loop::Sleeping))
      ->Arg(static_cast<int>(Loop::Fixed10ms))
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void BM_IdleTerminal(benchmark::State& state) {
  const auto loop = static_cast<Loop>(state.range(0));
  for (auto _ : state) {
    auto shell = start_shell(state, loop);
    if (!shell) return;
    const auto before = thread_costs(shell->pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const auto after = thread_costs(shell->pid());
    const double window = seconds_since(start);
    if (!before || !after) {
      state.SkipWithError("cannot read the daemon's threads in /proc");
      return;
    }
    const double percent = 100.0 * (after->run_seconds - before->run_seconds) / window;
    const double switches = static_cast<double>(after->context_switches - before->context_switches) / window;
    state.SetIterationTime(window);
    state.counters["cpu_percent_of_a_core"] = percent;
    state.counters["context_switches_per_s"] = switches;
    figures()[with_loop("idle_percent", loop)].push_back(percent);
    figures()[with_loop("idle_switches", loop)].push_back(switches);
  }
}
BENCHMARK(BM_IdleTerminal)->Apply(with_both_loops);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_KeystrokeEcho(benchmark::State& state) {
  const auto loop = static_cast<Loop>(state.range(0));
  for (auto _ : state) {
    auto shell = start_shell(state, loop);
    if (!shell) return;
    std::vector<double> echoes;
    for (int key = 0; key < kKeystrokes; ++key) {
      auto took = shell->echo(static_cast<std::uint64_t>(key));
      if (!took) {
        state.SkipWithError("a keystroke was not echoed");
        return;
      }
      echoes.push_back(took->count());
      // Typed one at a time: the next key finds the loop idle again.
      std::this_thread::sleep_for(30ms);
    }
    state.SetIterationTime(std::accumulate(echoes.begin(), echoes.end(), 0.0) / 1000);
    state.counters["median_ms"] = percentile(echoes, 0.5);
    state.counters["p99_ms"] = percentile(echoes, 0.99);
    figures()[with_loop("echo_median", loop)].push_back(percentile(echoes, 0.5));
    figures()[with_loop("echo_p99", loop)].push_back(percentile(echoes, 0.99));
  }
}
BENCHMARK(BM_KeystrokeEcho)->Apply(with_both_loops);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string runs(const std::vector<double>& v) {
  std::ostringstream out;
  out.precision(3);
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << v[i];
  return out.str();
}

void print_summary() {
  auto& f = figures();
  auto has = [&](const char* k) { return f.count(k) && !f[k].empty(); };
  std::printf("\nSummary (median of runs; every run in brackets)\n");
  if (has("bare_MiBps"))
    std::printf("  bare PTY: %.0f MiB/s [%s], reader CPU %.3f s per 100 MiB [%s]\n",
                median(f["bare_MiBps"]), runs(f["bare_MiBps"]).c_str(), median(f["bare_cpu"]),
                runs(f["bare_cpu"]).c_str());
  for (auto [key, label, goal] :
       {std::tuple{"ws", "ws://           ", 0.85}, std::tuple{"ws_10ms", "ws://, 10ms loop", 0.85},
        std::tuple{"tls", "TLS             ", 0.80}, std::tuple{"tls_10ms", "TLS, 10ms loop  ", 0.80}}) {
    std::string k = key;
    if (!has((k + "_MiBps").c_str())) continue;
    double mibps = median(f[k + "_MiBps"]);
    std::printf("  %s: %.0f MiB/s [%s]", label, mibps, runs(f[k + "_MiBps"]).c_str());
    if (has("bare_MiBps"))
      std::printf(", %.2fx bare (goal >= %.2f)", mibps / median(f["bare_MiBps"]), goal);
    std::printf("; daemon CPU %.3f s per 100 MiB [%s]", median(f[k + "_cpu"]),
                runs(f[k + "_cpu"]).c_str());
    if (has("bare_cpu"))
      std::printf(", %.2fx bare (goal <= 2)", median(f[k + "_cpu"]) / median(f["bare_cpu"]));
    std::printf("; peak RSS %.1f MiB [%s]", median(f[k + "_rss"]), runs(f[k + "_rss"]).c_str());
    if (k == "ws") std::printf(" (goal <= 15)");
    std::printf("\n");
  }
  if (has("pair_rate_ratio"))
    std::printf("  ws:// in %d alternating pairs, sleeping loop / 10ms loop: throughput %.2fx [%s], "
                "CPU per 100 MiB %.2fx [%s] (goals >= 1, <= 1 within noise)\n",
                kFloodPairs, median(f["pair_rate_ratio"]), runs(f["pair_rate_ratio"]).c_str(),
                median(f["pair_cpu_ratio"]), runs(f["pair_cpu_ratio"]).c_str());
  if (has("fifty_rss"))
    std::printf("  50 flooding terminals: peak RSS %.1f MiB [%s] (goal <= %.0f)\n",
                median(f["fifty_rss"]), runs(f["fifty_rss"]).c_str(), 50 * 0.5 + 32);
  for (auto [key, label] : {std::pair{"", "sleeping loop"}, std::pair{"_10ms", "10ms loop    "}}) {
    std::string k = key;
    if (has(("idle_switches" + k).c_str()))
      std::printf("  one idle terminal, %s: %.1f context switches/s [%s], %.4f%% of a core [%s] "
                  "over %lld s (goals <= 2/s, <= 0.05%%)\n",
                  label, median(f["idle_switches" + k]), runs(f["idle_switches" + k]).c_str(),
                  median(f["idle_percent" + k]), runs(f["idle_percent" + k]).c_str(),
                  static_cast<long long>(kIdleWindow.count()));
  }
  for (auto [key, label] : {std::pair{"", "sleeping loop"}, std::pair{"_10ms", "10ms loop    "}}) {
    std::string k = key;
    if (has(("echo_median" + k).c_str()))
      std::printf("  keystroke echo, %s: median %.1f ms [%s], p99 %.1f ms [%s] over %d keys\n",
                  label, median(f["echo_median" + k]), runs(f["echo_median" + k]).c_str(),
                  median(f["echo_p99" + k]), runs(f["echo_p99" + k]).c_str(), kKeystrokes);
  }
  double load[3] = {};
  if (::getloadavg(load, 3) == 3)
    std::printf("  load average at the end: %.2f %.2f %.2f on %ld cores\n", load[0], load[1],
                load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
