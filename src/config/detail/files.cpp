#include "config/detail/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/unique_fd.hpp"

namespace nolva::config::detail {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Only to make collisions unlikely: O_EXCL is what makes the name ours.
std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32) ^ (++counter * 0x9e3779b97f4a7c15);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  x ^= x >> 31;
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(8, ' ');
  for (char& c : out) {
    c = kChars[x % 62];
    x /= 62;
  }
  return out;
}

// The temporary file, removed unless it has been renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  std::error_code create_beside(const fs::path& target) {
    fs::path dir = target.parent_path();
    std::string stem = "." + target.filename().native() + ".tmp-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = dir / (stem + unique_suffix());
      // 0666: the umask applies exactly as for a plain create.
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_.reset(fd);
        path_ = std::move(candidate);
        return {};
      }
      if (errno != EEXIST) return last_error();
    }
    return std::make_error_code(std::errc::file_exists);
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

  std::error_code close() {
    // The descriptor is gone after close() whatever it reports.
    int fd = fd_.release();
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }
  void keep() { path_.clear(); }

 private:
  UniqueFd fd_;
  fs::path path_;
};

// After a rename the directory entry itself must reach the disk too; best effort, since the
// new content is already in place either way.
void sync_directory(const fs::path& dir) {
  const char* name = dir.empty() ? "." : dir.c_str();
  UniqueFd fd(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

Result<void, std::error_code> replace_file_atomically(const fs::path& target,
                                                      std::string_view bytes,
                                                      std::optional<unsigned> forced_mode) {
  std::error_code ec;
  fs::path destination = target;
  // A settings.json linked from a dotfiles checkout must stay a link: replace its target.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    destination = fs::weakly_canonical(target, ec);
    if (ec) return ec;
  }

  std::optional<mode_t> mode;
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 0777;
  }
  if (forced_mode) mode = static_cast<mode_t>(*forced_mode);

  TempFile temp;
  if (auto e = temp.create_beside(destination)) return e;
  if (mode && ::fchmod(temp.fd(), *mode) != 0) return last_error();
  if (auto e = write_all(temp.fd(), bytes)) return e;
  if (::fsync(temp.fd()) != 0) return last_error();
  if (auto e = temp.close()) return e;
  if (::rename(temp.path().c_str(), destination.c_str()) != 0) return last_error();
  temp.keep();
  sync_directory(destination.parent_path());
  return {};
}

}  // namespace nolva::config::detail
