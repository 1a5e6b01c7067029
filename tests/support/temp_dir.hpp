#pragma once

// The tests' one temporary directory. Header-only and free of GoogleTest, so benchmarks can
// use it too.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace nolva::test {

/// A fresh directory, removed with everything in it when dropped.
class TempDir {
 public:
  /// Made in `parent` (created when missing); a failure throws, which fails the test.
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::filesystem::create_directories(parent);
    std::string pattern = (parent / "nolva-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    // Canonical, so it compares equal to the paths children and the code under test resolve.
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nolva::test
