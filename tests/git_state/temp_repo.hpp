#pragma once

// Temporary directories and git repositories made by the tests themselves.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "protocol/records.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nolva::protocol {
inline void PrintTo(const ChangedFile& f, std::ostream* os) {
  *os << "{" << f.path << (f.old_path ? " <- " + *f.old_path : "") << " status="
      << static_cast<int>(f.status) << " staged=" << f.staged << " unstaged=" << f.unstaged
      << " untracked=" << f.untracked << "}";
}
}  // namespace nolva::protocol

namespace nolva::testing_support {

namespace fs = std::filesystem;

// The user's own git configuration (hooks, signing, status settings) must not change what
// the tests see, neither in the repositories they make nor in the daemon's git children.
inline const bool kGitIsolated = [] {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  // A test directory that stops being a repository must not find one further up.
  ::setenv("GIT_CEILING_DIRECTORIES", fs::canonical(fs::temp_directory_path()).c_str(), 1);
  return true;
}();

using nolva::test::TempDir;

using nolva::test::write_file;

/// Runs a program and returns its standard output; a failure fails the test.
inline std::string run_ok(std::vector<std::string> argv) {
  auto r = platform::run_captured({.argv = argv});
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().message();
    return {};
  }
  if (!r->status.success()) ADD_FAILURE() << argv[0] << " failed: " << r->stderr_bytes;
  return r->stdout_bytes;
}

/// A git repository in a temporary directory, on branch main, with a fixed identity.
class TempRepo {
 public:
  TempRepo() { git({"init", "-q", "-b", "main"}); }
  const fs::path& root() const { return dir_.path(); }
  fs::path at(std::string_view rel) const { return root() / rel; }

  std::string git(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"git", "-C", root().string(), "-c", "user.name=Nolva Test",
                                     "-c", "user.email=test@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_ok(std::move(argv));
  }
  void write(std::string_view rel, std::string_view content) const { write_file(at(rel), content); }
  void commit_all(std::string_view message = "commit") const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", std::string(message)});
  }
  std::string head() const {
    auto out = git({"rev-parse", "HEAD"});
    return out.substr(0, out.find('\n'));
  }

 private:
  TempDir dir_;
};

}  // namespace nolva::testing_support
