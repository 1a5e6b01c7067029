#include "platform/whole_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nolva::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Files larger than any one read, empty ones and bytes that are not text all come back whole.
TEST(ReadWholeFile, ReturnsEveryByte) {
  test::TempDir dir;
  std::string large;
  for (int i = 0; large.size() < 1'000'000; ++i) large += "{\"line\":" + std::to_string(i) + "}\n";
  const std::string contents[] = {"", "x", std::string("\0\xff\n", 3), large};
  for (const auto& content : contents) {
    SCOPED_TRACE(content.size());
    fs::path path = dir.path() / "file";
    test::write_file(path, content);
    auto read = read_whole_file(path);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, content);
    auto maybe = read_whole_file_if_exists(path);
    ASSERT_TRUE(maybe && *maybe);
    EXPECT_EQ(**maybe, content);
  }
}

TEST(ReadWholeFile, MissingIsAnErrorOnlyWhereTheFileIsRequired) {
  test::TempDir dir;
  fs::path path = dir.path() / "absent.json";
  auto maybe = read_whole_file_if_exists(path);
  ASSERT_TRUE(maybe);
  EXPECT_FALSE(*maybe);
  auto read = read_whole_file(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code.value(), ENOENT);
  EXPECT_EQ(read.error().message(), "cannot read " + path.string() + ": No such file or directory");
}

TEST(ReadWholeFile, ADirectoryIsAnErrorNamingIt) {
  test::TempDir dir;
  auto read = read_whole_file(dir.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code.value(), EISDIR);
  EXPECT_THAT(read.error().message(), HasSubstr("cannot read " + dir.path().string() + ": "));
  auto maybe = read_whole_file_if_exists(dir.path());
  ASSERT_FALSE(maybe);
  EXPECT_EQ(maybe.error().code.value(), EISDIR);
}

}  // namespace
}  // namespace nolva::platform
