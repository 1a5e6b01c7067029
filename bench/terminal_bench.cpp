// Terminal output end to end. One terminal runs `cat` of a 100 MiB text file; the daemon (a
// child process) sends it to the in-process test broker, whose consumer checks that `seq` is
// contiguous, that no message carries more than 16384 bytes and that every byte arrived (length
// and hash of the decoded stream). Beside it, in the same run, the bare limit: the same `cat`
// on a default-mode PTY read by a minimal loop of 8192-byte reads.
//
// Figures (the summary after the table puts each beside its goal):
// - throughput over ws:// and over TLS, as a ratio of the bare PTY (goals >= 0.85, >= 0.80);
// - the daemon's CPU seconds (utime+stime) per 100 MiB beside the bare reader's (goal <= 2x);
// - the daemon's peak RSS (VmHWM) with 1 and with 50 flooding terminals (goals <= 15 MiB,
//   <= 50 x 512 KiB + 32 MiB);
// - the daemon's CPU with one idle terminal over 30 s (goal <= 0.3% of a core).
//
// Run from the build tree (dev preset):
//   build/dev/bench/terminal_bench --benchmark_repetitions=3
//   build/dev/bench/terminal_bench --benchmark_filter='Bare|Flood/'   # skip the idle 30 s
// The TLS run uses bench_daemon (next to this program), which trusts the bench's test CA.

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
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/base64.hpp"
#include "platform/pty.hpp"
#include "support/broker/test_broker.hpp"
#include "support/broker/test_pki.hpp"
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
using nolva::test::TestBroker;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kFloodBytes = 100 * kMiB;
constexpr std::size_t kSmallFloodBytes = 8 * kMiB;  // each of the 50 terminals
constexpr int kManyTerminals = 50;
constexpr std::size_t kMaxChunk = 16384;
constexpr auto kIdleWindow = 30s;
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
    if (text.find("\"type\":\"terminal.") == std::string::npos) return;
    json::value message = json::parse(text);
    const json::object& content = message.at("content").as_object();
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

// Starts a daemon against a fresh test broker, opens `terminals` terminals whose shell cats
// `file`, and waits until every one has exited.
FloodResult run_flood(Transport transport, int terminals, const fs::path& file) {
  BenchFiles& files = BenchFiles::get();
  StreamChecker checker;
  TestBroker::Options options;
  options.daemon_text_sink = [&checker](const std::string& text) { checker.on_text(text); };
  std::optional<nolva::test::TestCa> ca;
  if (transport == Transport::Tls) {
    ca.emplace("terminal bench CA");
    options.tls = ca->issue("IP:127.0.0.1");
  }
  TestBroker broker(options);
  files.write_config(options.machine_id, options.user_id, options.credential);

  std::map<std::string, std::string> env{{"HOME", files.home().string()},
                                         {"SHELL", files.cat_shell().string()},
                                         {"NOLVA_BENCH_FLOOD_FILE", file.string()}};
  std::string binary = NOLVAD_PATH;
  std::vector<std::string> args{"run", "--broker-url", broker.url()};
  if (transport == Transport::Tls) {
    fs::path roots = files.root() / "ca.pem";
    std::ofstream(roots) << ca->cert_pem();
    binary = BENCH_DAEMON_PATH;
    args = {"--broker-url", broker.url(), "--trust-roots", roots.string()};
  }
  DaemonProcess daemon(binary, args, env);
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
  const std::string name = transport == Transport::Tls ? "tls" : "ws";
  const fs::path file = BenchFiles::get().flood_file();
  for (auto _ : state) {
    FloodResult r = run_flood(transport, 1, file);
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
    ->ArgName("tls")
    ->Arg(static_cast<int>(Transport::Ws))
    ->Arg(static_cast<int>(Transport::Tls))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FloodFiftyTerminals(benchmark::State& state) {
  const fs::path file = BenchFiles::get().small_flood_file();
  for (auto _ : state) {
    FloodResult r = run_flood(Transport::Ws, kManyTerminals, file);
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

void BM_IdleTerminal(benchmark::State& state) {
  BenchFiles& files = BenchFiles::get();
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable changed;
    bool created = false;
    TestBroker::Options options;
    options.daemon_text_sink = [&](const std::string& text) {
      if (text.find("\"type\":\"terminal.created\"") == std::string::npos) return;
      std::lock_guard lock(mutex);
      created = true;
      changed.notify_all();
    };
    TestBroker broker(options);
    files.write_config(options.machine_id, options.user_id, options.credential);
    DaemonProcess daemon(NOLVAD_PATH, {"run", "--broker-url", broker.url()},
                         {{"HOME", files.home().string()}, {"SHELL", "/bin/sh"}});
    if (!broker.wait_for([](const BrokerEvent& e) { return e.kind == BrokerEvent::Kind::DaemonConnected; },
                         20s).event) {
      state.SkipWithError("the daemon did not connect");
      return;
    }
    std::string ws = nolva::workspace::workspace_id(options.machine_id, files.workspace());
    broker.send_text(envelope("c", R"({"type":"terminal.create.requested","requestId":"r","workspaceId":")" +
                                       ws + R"(","cols":80,"rows":24})"));
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, 20s, [&] { return created; })) {
        state.SkipWithError("no terminal.created");
        return;
      }
    }
    // Let the shell print its prompt and settle before the window opens.
    std::this_thread::sleep_for(1s);
    const double before = process_cpu_seconds(daemon.pid()).value_or(0);
    const auto start = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const double window = seconds_since(start);
    const double percent = 100.0 * (process_cpu_seconds(daemon.pid()).value_or(0) - before) / window;
    state.SetIterationTime(window);
    state.counters["cpu_percent_of_a_core"] = percent;
    figures()["idle_percent"].push_back(percent);
    broker.send_close();
    daemon.wait_exit();
  }
}
BENCHMARK(BM_IdleTerminal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  for (auto [key, label, goal] : {std::tuple{"ws", "ws:// ", 0.85}, std::tuple{"tls", "TLS   ", 0.80}}) {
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
  if (has("fifty_rss"))
    std::printf("  50 flooding terminals: peak RSS %.1f MiB [%s] (goal <= %.0f)\n",
                median(f["fifty_rss"]), runs(f["fifty_rss"]).c_str(), 50 * 0.5 + 32);
  if (has("idle_percent"))
    std::printf("  one idle terminal: %.3f%% of a core over %lld s [%s] (goal <= 0.3%%)\n",
                median(f["idle_percent"]), static_cast<long long>(kIdleWindow.count()),
                runs(f["idle_percent"]).c_str());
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
