#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/codex_program.hpp"
#include "support/temp_dir.hpp"

namespace nolva::platform {
namespace {

namespace fs = std::filesystem;
using nolva::test::TempDir;

void make_file(const fs::path& path, fs::perms perms) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path) << "#!/bin/sh\n"; }
  fs::permissions(path, perms);
}

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

TEST(ResolveCodexProgram, TakesTheFirstExecutableRegularFileOnPath) {
  // The bundle's program is found only when nothing on PATH qualifies, which tells the two
  // outcomes apart (both give "codex" otherwise).
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& a, const fs::path& b)> setup;
    bool on_path;
  };
  const Case cases[] = {
      {"executable file", [](auto& a, auto&) { make_file(a / "codex", kExecutable); }, true},
      {"only the others' execute bit",
       [](auto& a, auto&) { make_file(a / "codex", kPlain | fs::perms::others_exec); }, true},
      {"not executable", [](auto& a, auto&) { make_file(a / "codex", kPlain); }, false},
      {"a directory", [](auto& a, auto&) { fs::create_directories(a / "codex"); }, false},
      {"a dangling link", [](auto& a, auto&) { fs::create_symlink(a / "missing", a / "codex"); },
       false},
      {"a link to an executable",
       [](auto& a, auto& b) {
         make_file(b / "real-codex", kExecutable);
         fs::create_symlink(b / "real-codex", a / "codex");
       },
       true},
      {"a link to a directory", [](auto& a, auto& b) { fs::create_symlink(b, a / "codex"); },
       false},
      {"skips a bad first candidate",
       [](auto& a, auto& b) {
         make_file(a / "codex", kPlain);
         make_file(b / "codex", kExecutable);
       },
       true},
      {"nothing", [](auto&, auto&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dirs;
    fs::path a = dirs.path() / "a", b = dirs.path() / "b", bundle = dirs.path() / "bundle/codex";
    fs::create_directories(a);
    fs::create_directories(b);
    make_file(bundle, kExecutable);
    c.setup(a, b);
    std::string path = (dirs.path() / "missing-dir").string() + ":" + a.string() + ":" + b.string();
    EXPECT_EQ(resolve_codex_program_from(path.c_str(), bundle),
              c.on_path ? "codex" : bundle.string());
  }
}

TEST(ResolveCodexProgram, FallsBackToTheBundleThenToTheBareName) {
  TempDir dirs;
  fs::path bundle = dirs.path() / "codex";
  EXPECT_EQ(resolve_codex_program_from(nullptr, bundle), "codex");
  make_file(bundle, kPlain);
  EXPECT_EQ(resolve_codex_program_from(nullptr, bundle), "codex");
  fs::permissions(bundle, kExecutable);
  EXPECT_EQ(resolve_codex_program_from(nullptr, bundle), bundle.string());
  EXPECT_EQ(resolve_codex_program_from("", bundle), bundle.string());
}

}  // namespace
}  // namespace nolva::platform
