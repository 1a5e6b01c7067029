#include "config/config.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/temp_dir.hpp"

namespace nolva::config {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Whether another open file description could take the lock on `path` right now.
bool lock_is_free(const fs::path& path) {
  platform::UniqueFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!other) return true;
  return ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(LockSettings, HoldsAnExclusivePrivateLockBesideSettingsUntilReleased) {
  TempDir dir;
  NolvaPaths paths(dir.path() / "not" / "yet" / "made");
  fs::path lock_path = paths.settings_path();
  lock_path += ".lock";
  {
    platform::UniqueFd lock = lock_settings(paths);
    ASSERT_TRUE(lock);
    struct stat st {};
    ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(lock_is_free(lock_path));
    EXPECT_FALSE(fs::exists(paths.settings_path())) << "the lock writes nothing else";
  }
  EXPECT_TRUE(lock_is_free(lock_path));
}

TEST(LockSettings, WhereNoLockCanBeTakenTheCallerGoesOnWithout) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  NolvaPaths paths(dir.path() / "file" / "nolva");  // a folder under a regular file
  platform::UniqueFd lock = lock_settings(paths);
  EXPECT_FALSE(lock);
}

}  // namespace
}  // namespace nolva::config
