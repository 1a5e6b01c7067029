#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace nolva::platform {

/// Why a PTY operation failed. `code` is the errno value; `subject` names what was being
/// opened, spawned or called.
struct PtyError {
  enum class Kind {
    Open,         // subject: the call (posix_openpt, grantpt, unlockpt, ptsname, open, ...)
    Duplicate,    // dup of the master for a reader or the writer
    WriterTaken,  // the single writer was already taken
    Resize,
    Pipe,       // subject: the call
    Spawn,      // subject: the program; step: the call that failed before exec
    Chdir,      // subject: the program; step: the directory
    Exec,       // subject: the program
    Io,         // subject: the call (read, write, poll)
    Cancelled,  // the cancel descriptor fired while waiting
  };
  Kind kind = Kind::Open;
  int code = 0;
  std::string subject;
  std::string step;

  /// "failed to spawn /bin/zsh: No such file or directory", "read: Input/output error", ...
  std::string message() const;
  bool operator==(const PtyError&) const = default;
};

/// The system's text for an errno value; safe to call from any thread.
std::string errno_text(int code);

struct WindowSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  bool operator==(const WindowSize&) const = default;
};

/// What to run on the slave side. Everything the child needs is prepared from this before
/// fork, so the child itself never allocates.
struct PtyCommand {
  std::string program;            // a path, or a name looked up on the PATH of `env`
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::vector<std::string> env;   // the child's whole environment, "KEY=VALUE" entries
  std::string cwd;                // working directory; empty keeps the daemon's
};

/// A reader of the master: an independent descriptor, so its thread owns it alone.
class PtyReader {
 public:
  explicit PtyReader(UniqueFd fd) : fd_(std::move(fd)) {}

  /// Blocks until bytes arrive. 0 means end of stream: the slave side is gone (EIO).
  /// With `cancel_fd` >= 0 the wait also ends, as `Cancelled`, once that descriptor becomes
  /// readable or its write end closes.
  Result<std::size_t, PtyError> read(std::span<char> buffer, int cancel_fd = -1);

 private:
  UniqueFd fd_;
};

/// The single writer of the master. The master is non-blocking, so writes never stall.
class PtyWriter {
 public:
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  /// Writes what the terminal takes now; 0 when its input queue is full.
  Result<std::size_t, PtyError> write_some(std::string_view bytes);
  /// Waits until the terminal takes input again; `Cancelled` when `cancel_fd` fires first.
  Result<void, PtyError> wait_writable(int cancel_fd = -1);

 private:
  UniqueFd fd_;
};

/// A PTY pair. The master is close-on-exec and non-blocking; the slave is kept open until
/// `close_slave`, so the master never sees a hang-up before the child holds the slave.
class Pty {
 public:
  static Result<Pty, PtyError> open(WindowSize size);

  /// An independent reader (a duplicate of the master).
  Result<PtyReader, PtyError> reader() const;
  /// The one writer; a second call fails with `WriterTaken`.
  Result<PtyWriter, PtyError> take_writer();
  Result<void, PtyError> resize(WindowSize size) const;

  /// Starts `command` as a session leader with the slave as its controlling terminal and
  /// standard streams; it leads its own process group. Fails with the real reason when the
  /// child cannot enter its directory or exec its program.
  Result<Child, PtyError> spawn(const PtyCommand& command) const;
  /// Drops the daemon's copy of the slave, so the master sees end of stream once the
  /// child and its descendants have closed theirs.
  void close_slave() { slave_.reset(); }

  int master_fd() const { return master_.get(); }

 private:
  Pty(UniqueFd master, UniqueFd slave, std::string slave_name)
      : master_(std::move(master)), slave_(std::move(slave)), slave_name_(std::move(slave_name)) {}

  UniqueFd master_;
  UniqueFd slave_;
  std::string slave_name_;
  bool writer_taken_ = false;
};

}  // namespace nolva::platform
