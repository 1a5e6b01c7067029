// Draining a job's output past the cap beside a bare read loop over the same pipe.
// Goal: read_capped_output <= 1.1x the bare loop; memory stays at the cap (kept_bytes).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "codex_delegate/codex_delegate.hpp"

namespace {

using namespace nolva;
using platform::UniqueFd;

constexpr std::size_t kTotal = 8 << 20;

// Runs `read` on the read end of a pipe while a thread writes kTotal bytes into it.
template <class Read>
void with_flooded_pipe(Read read) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  UniqueFd reader(fds[0]);
  std::thread writer([fd = UniqueFd(fds[1])] {
    static const std::string chunk(65536, 'x');
    for (std::size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  read(std::move(reader));
  writer.join();
}

void BM_BareReadLoop(benchmark::State& state) {
  for (auto _ : state) {
    with_flooded_pipe([](UniqueFd fd) {
      char buffer[8192];
      while (::read(fd.get(), buffer, sizeof buffer) > 0) benchmark::DoNotOptimize(buffer);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BareReadLoop)->UseRealTime();

void BM_ReadCappedOutput(benchmark::State& state) {
  std::size_t kept = 0;
  for (auto _ : state) {
    with_flooded_pipe([&](UniqueFd fd) {
      auto out = codex_delegate::read_capped_output(std::move(fd), codex_delegate::kOutputCap);
      if (out) kept = out->bytes.capacity();
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["kept_bytes"] = static_cast<double>(kept);
}
BENCHMARK(BM_ReadCappedOutput)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
