#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>


namespace nolva::config {
namespace {

// Sets or unsets HOME for one scope and puts the old value back.
class HomeVariable {
 public:
  explicit HomeVariable(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeVariable() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(DefaultConfigDir, JoinsDotConfigNolvaOntoHome) {
  struct Case {
    std::string_view name;
    const char* home;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "/Users/example", "/Users/example/.config/nolva"},
      {"trailing slash not doubled", "/Users/example/", "/Users/example/.config/nolva"},
      {"root", "/", "/.config/nolva"},
      {"empty gives a relative directory", "", ".config/nolva"},
      {"relative", "home", "home/.config/nolva"},
      {"bytes that are not UTF-8 kept as they are", "/home/\xff", "/home/\xff/.config/nolva"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeVariable home(c.home);
    auto dir = default_config_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(dir->native(), c.want);
    auto paths = NolvaPaths::from_default_config_dir();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->settings_path().native(), std::string(c.want) + "/settings.json");
    EXPECT_EQ(paths->credentials_path().native(), std::string(c.want) + "/credentials.json");
  }
}

TEST(DefaultConfigDir, HomeUnsetIsHomeUnavailable) {
  HomeVariable home(nullptr);
  auto dir = default_config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, ConfigError::Kind::HomeUnavailable);
  EXPECT_EQ(dir.error().message(), "home directory is not available");
  auto paths = NolvaPaths::from_default_config_dir();
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().message(), "home directory is not available");
}

TEST(ConfigErrorText, ShowsPathsThatAreNotUtf8Lossily) {
  ConfigError access{ConfigError::Kind::Access, "/home/a\xff\xfe" "b/settings.json",
                     "Is a directory"};
  EXPECT_EQ(access.message(),
            "failed to access /home/a\xef\xbf\xbd\xef\xbf\xbd" "b/settings.json: Is a directory");
  ConfigError parse{ConfigError::Kind::Parse, "/h/credentials.json", "missing field `credential`"};
  EXPECT_EQ(parse.message(), "failed to parse /h/credentials.json: missing field `credential`");
}

}  // namespace
}  // namespace nolva::config
