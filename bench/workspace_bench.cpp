// The git state of a large working tree beside the cost of git's own status on it.
// Goal: workspace_git_state <= 1.2x `git status --porcelain=v1 -z` alone.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "git_state/git_state.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nolva;

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;  // 20,000 tracked files
constexpr int kModified = 1500;
constexpr int kUntracked = 500;    // 2,000 changed or untracked paths

fs::path g_root;

bool git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", g_root.string(), "-c", "user.name=Bench",
                                   "-c", "user.email=bench@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::run_captured({.argv = argv});
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args[0].c_str(),
                 r ? r->stderr_bytes.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

fs::path file_at(int i) {
  return g_root / ("dir" + std::to_string(i / kFilesPerDir)) / ("file" + std::to_string(i) + ".txt");
}

bool make_repository() {
  std::string pattern = (fs::temp_directory_path() / "nolva-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return false;
  g_root = fs::canonical(pattern);
  if (!git({"init", "-q", "-b", "main"})) return false;
  for (int d = 0; d < kDirs; ++d) fs::create_directory(g_root / ("dir" + std::to_string(d)));
  for (int i = 0; i < kDirs * kFilesPerDir; ++i)
    write_file(file_at(i), "line one of file " + std::to_string(i) + "\nline two\n");
  if (!git({"add", "-A"}) || !git({"commit", "-q", "-m", "files"})) return false;
  // Spread the changes over the tree rather than bunching them in a few directories.
  for (int k = 0; k < kModified; ++k) {
    int i = k * (kDirs * kFilesPerDir / kModified);
    write_file(file_at(i), "changed " + std::to_string(i) + "\n");
  }
  for (int k = 0; k < kUntracked; ++k)
    write_file(g_root / ("dir" + std::to_string(k % kDirs)) / ("new" + std::to_string(k) + ".txt"),
               "untracked\n");
  // Settle the index's stat data once, so that neither measurement pays for a first refresh.
  // It exits non-zero because files are modified; that is expected.
  platform::run_captured({.argv = {"git", "-C", g_root.string(), "update-index", "-q", "--refresh"}});
  return true;
}

void BM_GitStatusAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto r = platform::run_captured(
        git_state::git_command(g_root, {"status", "--porcelain=v1", "-z"}));
    if (!r || !r->status.success()) state.SkipWithError("git status failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_WorkspaceGitState(benchmark::State& state) {
  std::size_t changed = 0;
  for (auto _ : state) {
    auto r = git_state::workspace_git_state(g_root);
    if (!r) state.SkipWithError("workspace_git_state failed");
    else changed = r->changed_files.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["changed"] = static_cast<double>(changed);
}

// The time is spent in git children, so only wall-clock time means anything.
BENCHMARK(BM_GitStatusAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkspaceGitState)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The user's git configuration must not change what is measured.
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bool ready = make_repository();
  if (ready) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  return ready ? 0 : 1;
}
