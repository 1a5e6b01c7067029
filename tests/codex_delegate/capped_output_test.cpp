#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "codex_delegate/codex_delegate.hpp"

namespace nolva::codex_delegate {
namespace {

using platform::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Writes `bytes` on a thread of its own, closing its end after; `written` counts what the
// pipe accepted.
class Writer {
 public:
  Writer(UniqueFd fd, std::string bytes)
      : thread_([this, fd = std::move(fd), bytes = std::move(bytes)] {
          std::string_view rest = bytes;
          while (!rest.empty()) {
            ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
            written_ += static_cast<std::size_t>(n);
          }
        }) {}
  ~Writer() { join(); }
  std::size_t join() {
    if (thread_.joinable()) thread_.join();
    return written_;
  }

 private:
  std::size_t written_ = 0;
  std::thread thread_;
};

std::string numbered(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

TEST(ReadCappedOutput, KeepsUpToTheCapAndFlagsWhatIsDropped) {
  struct Case {
    std::string_view name;
    std::size_t size;
    std::size_t cap;
    bool truncated;
  };
  const Case cases[] = {
      {"nothing", 0, 16, false},
      {"under the cap", 15, 16, false},
      {"exactly the cap", 16, 16, false},
      {"one byte over", 17, 16, true},
      {"cap zero, no output", 0, 0, false},
      {"cap zero, one byte", 1, 0, true},
      {"cap inside a later read", 3 * 8192 + 5, 8192 + 100, true},
      {"the job cap exactly", kOutputCap, kOutputCap, false},
      {"the job cap plus one", kOutputCap + 1, kOutputCap, true},
      {"200000 bytes under the job cap", 200000, kOutputCap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = make_pipe();
    std::string bytes = numbered(c.size);
    Writer writer(std::move(pipe.write), bytes);
    auto got = read_capped_output(std::move(pipe.read), c.cap);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->bytes, bytes.substr(0, c.cap));
    EXPECT_EQ(got->truncated, c.truncated);
    EXPECT_EQ(writer.join(), c.size);
  }
}

TEST(ReadCappedOutput, DrainsPastTheCapSoTheWriterNeverBlocks) {
  // A reader that stopped at the cap and closed the pipe would fail the writer (EPIPE);
  // one that stopped without closing would leave it blocked on a full pipe.
  ::signal(SIGPIPE, SIG_IGN);
  constexpr std::size_t kTotal = 4 << 20;
  auto pipe = make_pipe();
  Writer writer(std::move(pipe.write), numbered(kTotal));
  auto got = read_capped_output(std::move(pipe.read), 16);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(writer.join(), kTotal);
  EXPECT_EQ(got->bytes, numbered(16));
  EXPECT_TRUE(got->truncated);
}

TEST(ReadCappedOutput, AReadErrorIsAnIoFailure) {
  UniqueFd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  auto got = read_capped_output(std::move(dir), 16);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CodexExecError::Kind::Io);
  EXPECT_EQ(got.error().message(), "codex exec I/O failed: Is a directory");
}

}  // namespace
}  // namespace nolva::codex_delegate
