#include "codex_delegate/detail/exec.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "codex_delegate/codex_delegate.hpp"
#include "platform/codex_program.hpp"
#include "platform/process.hpp"
#include "platform/thread_body.hpp"
#include "platform/utf8_text.hpp"

namespace nolva::codex_delegate {

namespace {

using platform::ExitStatus;
using platform::ProcessError;
using platform::UniqueFd;
using Kind = CodexExecError::Kind;

constexpr auto kExitPoll = std::chrono::milliseconds(50);
constexpr std::size_t kReadChunk = 8192;

CodexExecError io_error(std::string detail) { return {Kind::Io, std::move(detail)}; }
CodexExecError io_error(const ProcessError& e) { return io_error(e.message()); }

// One output stream read on a thread of its own. A reader that is never joined (the job
// gave up on an error) is detached and finishes on its own; it shares only its result.
class OutputReader {
 public:
  OutputReader() = default;
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() {
    if (thread_.joinable()) thread_.detach();
  }

  // False when the thread could not be started; the stream is closed then.
  bool start(UniqueFd stream) {
    auto slot = std::make_shared<Slot>();
    try {
      thread_ = platform::start_thread([slot, stream = std::move(stream)]() mutable {
        // On a failure the result stays empty: the join reports the reader as panicked.
        platform::run_thread_body(
            "codex-exec-reader",
            [&] { slot->result.emplace(read_capped_output(std::move(stream), kOutputCap)); },
            [](std::string_view) {});
      });
    } catch (const std::system_error&) {
      return false;
    }
    slot_ = std::move(slot);
    return true;
  }

  // The reader's result; nothing when it ended abnormally.
  std::optional<Result<CapturedOutput, CodexExecError>> join() {
    thread_.join();
    return std::move(slot_->result);
  }

 private:
  struct Slot {
    std::optional<Result<CapturedOutput, CodexExecError>> result;
  };
  std::shared_ptr<Slot> slot_;
  std::thread thread_;
};

// Keeps a job's group in the runner's list from the spawn until just before the leader is
// reaped. Declared after the Child, so it is gone before the Child's destructor reaps.
class GroupListing {
 public:
  GroupListing(detail::JobGroups* groups, pid_t group) : groups_(groups), group_(group) {
    accepted_ = !groups_ || groups_->add(group_);
  }
  GroupListing(const GroupListing&) = delete;
  GroupListing& operator=(const GroupListing&) = delete;
  ~GroupListing() { release(); }

  bool accepted() const { return accepted_; }
  void release() {
    if (groups_ && accepted_) groups_->remove(group_);
    groups_ = nullptr;
  }

 private:
  detail::JobGroups* groups_;
  pid_t group_;
  bool accepted_ = false;
};

Result<CapturedOutput, CodexExecError> joined(OutputReader& reader, std::string_view stream) {
  auto result = reader.join();
  if (!result) return CodexExecError{Kind::Reader, std::string(stream)};
  return std::move(*result);
}

}  // namespace

namespace detail {

bool JobGroups::add(pid_t group) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  groups_.push_back(group);
  return true;
}

void JobGroups::remove(pid_t group) {
  std::lock_guard lock(mutex_);
  std::erase(groups_, group);
}

void JobGroups::kill_all_and_close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Every listed leader is still unreaped, so each id still names that job's group.
  for (pid_t group : groups_) ::kill(-group, SIGKILL);
  groups_.clear();
}

std::vector<std::string> exec_argv(std::string program, std::string_view prompt) {
  std::vector<std::string> argv{std::move(program), "exec"};
  // A prompt that looks like an option would be taken as one; "--" keeps it the prompt.
  if (prompt.starts_with('-')) argv.emplace_back("--");
  argv.emplace_back(prompt);
  return argv;
}

std::optional<std::chrono::steady_clock::time_point> exec_deadline(
    std::chrono::steady_clock::time_point start, std::uint64_t timeout_ms) {
  using namespace std::chrono;
  auto headroom = duration_cast<milliseconds>(steady_clock::time_point::max() - start);
  if (headroom.count() < 0 || timeout_ms > static_cast<std::uint64_t>(headroom.count()))
    return std::nullopt;
  return start + milliseconds(static_cast<milliseconds::rep>(timeout_ms));
}

Result<CodexExecOutcome, CodexExecError> run_codex_exec(const std::filesystem::path& root,
                                                        std::string_view prompt,
                                                        std::uint64_t timeout_ms,
                                                        JobGroups* groups) {
  using std::chrono::steady_clock;
  std::string program = platform::resolve_codex_program();
  auto start = steady_clock::now();

  auto spawned = platform::spawn({
      .argv = exec_argv(std::move(program), prompt),
      .cwd = root,
      .stdin_mode = platform::Stdio::Null,
      .stdout_mode = platform::Stdio::Pipe,
      .stderr_mode = platform::Stdio::Pipe,
      // A wrapper (the npm `codex` is one) starts the real program as its child; the kill
      // at the deadline must reach that one too.
      .new_process_group = true,
  });
  if (!spawned) return CodexExecError{Kind::Start, spawned.error().message()};
  platform::Child child = std::move(*spawned);
  GroupListing listing(groups, child.pid());
  // The runner is stopping: this job must not outlive it.
  if (!listing.accepted()) (void)child.kill_group(SIGKILL);

  if (!child.stdout_fd()) return io_error("missing stdout pipe");
  if (!child.stderr_fd()) return io_error("missing stderr pipe");
  OutputReader stdout_reader, stderr_reader;
  if (!stdout_reader.start(std::move(child.stdout_fd())) ||
      !stderr_reader.start(std::move(child.stderr_fd())))
    return CodexExecError{Kind::Thread, {}};

  // Waits leave the leader unreaped until the end, so its group id stays ours to kill.
  auto deadline = exec_deadline(start, timeout_ms);
  bool timed_out = false;
  ExitStatus status;
  for (;;) {
    auto polled = child.try_wait_unreaped();
    if (!polled) return io_error(polled.error());
    if (*polled) {
      status = **polled;
      break;
    }
    if (!deadline || steady_clock::now() < *deadline) {
      std::this_thread::sleep_for(kExitPoll);
      continue;
    }
    // ESRCH: everything in the group ended by itself since the poll; nothing is left to kill.
    if (auto killed = child.kill_group(SIGKILL);
        !killed && killed.error().code != std::errc::no_such_process)
      return io_error(killed.error());
    auto waited = child.wait_unreaped();
    if (!waited) return io_error(waited.error());
    status = *waited;
    timed_out = true;
    break;
  }

  auto out = joined(stdout_reader, "stdout");
  auto err = joined(stderr_reader, "stderr");
  if (!out) return out.error();
  if (!err) return err.error();

  listing.release();
  if (auto reaped = child.wait(); !reaped) return io_error(reaped.error());

  CodexExecOutcome outcome;
  if (status.kind == ExitStatus::Kind::Exited) outcome.exit_code = status.value;
  outcome.stdout_text = platform::decode_utf8_lossy(out->bytes);
  outcome.stderr_text = platform::decode_utf8_lossy(err->bytes);
  outcome.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count());
  outcome.timed_out = timed_out;
  outcome.truncated = out->truncated || err->truncated;
  return outcome;
}

}  // namespace detail

Result<CodexExecOutcome, CodexExecError> run_codex_exec_at_path(const std::filesystem::path& root,
                                                                std::string_view prompt,
                                                                std::uint64_t timeout_ms) {
  return detail::run_codex_exec(root, prompt, timeout_ms, nullptr);
}

Result<CapturedOutput, CodexExecError> read_capped_output(UniqueFd stream, std::size_t cap) {
  CapturedOutput out;
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(std::error_code(errno, std::generic_category()).message());
    }
    if (n == 0) return out;
    std::size_t got = static_cast<std::size_t>(n);
    std::size_t room = cap - std::min(cap, out.bytes.size());
    if (room < got) out.truncated = true;
    out.bytes.append(buffer, std::min(got, room));
  }
}

}  // namespace nolva::codex_delegate
