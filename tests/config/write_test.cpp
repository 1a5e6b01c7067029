#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/temp_dir.hpp"

namespace nolva::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kOneRoot =
    "{\n"
    "  \"backendUrl\": null,\n"
    "  \"brokerUrl\": null,\n"
    "  \"environment\": \"development\",\n"
    "  \"logLevel\": \"info\",\n"
    "  \"machineDisplayName\": null,\n"
    "  \"localSocketPath\": null,\n"
    "  \"registeredWorkspaceRoots\": [\n"
    "    \"/w/app\"\n"
    "  ]\n"
    "}\n";

class WriteSettings : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(paths_.config_dir()))
      names.push_back(e.path().filename().string());
    return names;
  }

  TempDir home_;
  NolvaPaths paths_{home_.path() / ".config" / "nolva"};
};

TEST_F(WriteSettings, WritesTheIndentedFormByteForByte) {
  struct Case {
    std::string_view name;
    Settings settings;
    std::string_view want;
  };
  const Case cases[] = {
      {"one root, everything else default",
       Settings{.registered_workspace_roots = {"/w/app"}}, kOneRoot},
      {"no roots",
       Settings{},
       "{\n  \"backendUrl\": null,\n  \"brokerUrl\": null,\n  \"environment\": \"development\",\n"
       "  \"logLevel\": \"info\",\n  \"machineDisplayName\": null,\n  \"localSocketPath\": null,\n"
       "  \"registeredWorkspaceRoots\": []\n}\n"},
      {"every value set, escaped where JSON requires",
       Settings{.backend_url = "https://api.example/v1",
                .broker_url = "wss://b.example/p?q=\"x\"&r=a\\b",
                .environment = Environment::Production,
                .log_level = LogLevel::Trace,
                .machine_display_name =
                    std::string("Zo\xc3\xab\t\x01\x1f\x7f\b\f\r\n/\xe2\x82\xac"),
                .local_socket_path = "/run/n\xc3\xa9.sock",
                .registered_workspace_roots = {"/w/a", "/w/\xf0\x9f\x98\x80 b", "/w/a"}},
       "{\n"
       "  \"backendUrl\": \"https://api.example/v1\",\n"
       "  \"brokerUrl\": \"wss://b.example/p?q=\\\"x\\\"&r=a\\\\b\",\n"
       "  \"environment\": \"production\",\n"
       "  \"logLevel\": \"trace\",\n"
       "  \"machineDisplayName\": \"Zo\xc3\xab\\t\\u0001\\u001f\x7f\\b\\f\\r\\n/\xe2\x82\xac\",\n"
       "  \"localSocketPath\": \"/run/n\xc3\xa9.sock\",\n"
       "  \"registeredWorkspaceRoots\": [\n"
       "    \"/w/a\",\n"
       "    \"/w/\xf0\x9f\x98\x80 b\",\n"
       "    \"/w/a\"\n"
       "  ]\n"
       "}\n"},
      {"each enumeration value",
       Settings{.log_level = LogLevel::Warn},
       "{\n  \"backendUrl\": null,\n  \"brokerUrl\": null,\n  \"environment\": \"development\",\n"
       "  \"logLevel\": \"warn\",\n  \"machineDisplayName\": null,\n  \"localSocketPath\": null,\n"
       "  \"registeredWorkspaceRoots\": []\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = paths_.write_settings(c.settings);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_file(paths_.settings_path()), c.want);
    auto text = settings_json_text(c.settings, paths_.settings_path());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);

    auto back = paths_.read_settings();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.settings);
  }
}

TEST_F(WriteSettings, RoundTripsEveryLevelAndEnvironment) {
  for (auto env : {Environment::Development, Environment::Production}) {
    for (auto level : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                       LogLevel::Error}) {
      Settings settings{
          .environment = env, .log_level = level, .registered_workspace_roots = {"/r"}};
      ASSERT_TRUE(paths_.write_settings(settings));
      auto back = paths_.read_settings();
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, settings);
    }
  }
}

TEST_F(WriteSettings, UnknownKeysAreDroppedOnTheNextWrite) {
  write_file(paths_.settings_path(),
             R"({"theme":"dark","environment":"development","logLevel":"info",)"
             R"("registeredWorkspaceRoots":[],"nested":{"a":[1]}})");
  auto settings = paths_.read_settings();
  ASSERT_TRUE(settings) << settings.error().message();
  settings->registered_workspace_roots.emplace_back("/w/app");
  ASSERT_TRUE(paths_.write_settings(*settings));
  EXPECT_EQ(read_file(paths_.settings_path()), kOneRoot);
}

TEST_F(WriteSettings, CreatesTheMissingDirectories) {
  ASSERT_FALSE(fs::exists(home_.path() / ".config"));
  ASSERT_TRUE(paths_.write_settings(Settings{.registered_workspace_roots = {"/w/app"}}));
  EXPECT_EQ(read_file(paths_.settings_path()), kOneRoot);
}

TEST_F(WriteSettings, RefusesTextThatIsNotUtf8AndWritesNothing) {
  struct Case {
    std::string_view name;
    Settings settings;
    std::string_view detail;
  };
  const Case cases[] = {
      {"a root", Settings{.registered_workspace_roots = {"/w/ok", "/w/\xff"}},
       "path contains invalid UTF-8 characters"},
      {"the socket path", Settings{.local_socket_path = "/run/\xc3(.sock"},
       "path contains invalid UTF-8 characters"},
      {"a truncated sequence", Settings{.registered_workspace_roots = {"/w/\xe2\x82"}},
       "path contains invalid UTF-8 characters"},
      {"a surrogate", Settings{.registered_workspace_roots = {"/w/\xed\xa0\x80"}},
       "path contains invalid UTF-8 characters"},
      {"a text value", Settings{.machine_display_name = std::string("Mac \xff")},
       "string contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = paths_.write_settings(c.settings);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ConfigError::Kind::Parse);
    EXPECT_EQ(written.error().message(),
              "failed to parse " + paths_.settings_path().string() + ": " + std::string(c.detail));
    EXPECT_FALSE(fs::exists(paths_.config_dir()));
  }

  // An existing file is left as it was.
  ASSERT_TRUE(paths_.write_settings(Settings{.registered_workspace_roots = {"/w/app"}}));
  ASSERT_FALSE(paths_.write_settings(Settings{.registered_workspace_roots = {"/w/\xff"}}));
  EXPECT_EQ(read_file(paths_.settings_path()), kOneRoot);
}

TEST_F(WriteSettings, ParentThatIsAFileIsAnAccessErrorOnTheDirectory) {
  write_file(home_.path() / ".config", "not a directory");
  auto written = paths_.write_settings(Settings{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ConfigError::Kind::Access);
  EXPECT_EQ(written.error().path, paths_.config_dir());
  EXPECT_THAT(written.error().message(),
              ::testing::StartsWith("failed to access " + paths_.config_dir().string() + ": "));
}

// The old file must survive a write that fails half-way: here the file size limit stops the
// write after a few bytes, as a full disk would.
TEST_F(WriteSettings, AFailedWriteLeavesTheOldFileIntact) {
  ASSERT_TRUE(paths_.write_settings(Settings{.registered_workspace_roots = {"/w/app"}}));
  Settings bigger;
  for (int i = 0; i < 50; ++i) {
    bigger.registered_workspace_roots.emplace_back("/w/project-" + std::to_string(i));
  }

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = paths_.write_settings(bigger);
    std::string what = written ? std::string("succeeded") : written.error().message();
    (void)!::write(report[1], what.data(), what.size());
    ::_exit(written ? 1 : 0);
  }
  ::close(report[1]);
  std::string what;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) {
    what.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what;

  EXPECT_EQ(what, "failed to access " + paths_.settings_path().string() + ": File too large");
  EXPECT_EQ(read_file(paths_.settings_path()), kOneRoot);
  EXPECT_THAT(entries(), ::testing::ElementsAre("settings.json"));
}

TEST_F(WriteSettings, AFailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory named settings.json cannot be replaced by a file.
  write_file(paths_.settings_path() / "keep", "x");
  auto written = paths_.write_settings(Settings{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ConfigError::Kind::Access);
  EXPECT_THAT(written.error().message(),
              ::testing::StartsWith("failed to access " + paths_.settings_path().string() + ": "));
  EXPECT_THAT(entries(), ::testing::ElementsAre("settings.json"));
  EXPECT_EQ(read_file(paths_.settings_path() / "keep"), "x");
}

TEST_F(WriteSettings, KeepsThePermissionBitsOfTheOldFile) {
  for (fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0664)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    write_file(paths_.settings_path(), "{}");
    fs::permissions(paths_.settings_path(), mode);
    ASSERT_TRUE(paths_.write_settings(Settings{.registered_workspace_roots = {"/w/app"}}));
    EXPECT_EQ(fs::status(paths_.settings_path()).permissions(), mode);
    EXPECT_EQ(read_file(paths_.settings_path()), kOneRoot);
    EXPECT_THAT(entries(), ::testing::ElementsAre("settings.json"));
  }
}

TEST_F(WriteSettings, ANewFileGetsTheUsualModeLessTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    fs::remove(paths_.settings_path());
    mode_t old = ::umask(mask);
    auto written = paths_.write_settings(Settings{});
    ::umask(old);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(fs::status(paths_.settings_path()).permissions(), fs::perms(0666 & ~mask));
  }
}

TEST_F(WriteSettings, ASymlinkedSettingsFileStaysALink) {
  fs::path real = home_.path() / "dotfiles" / "settings.json";
  write_file(real, "{}");
  fs::create_directories(paths_.config_dir());
  fs::create_symlink("../../dotfiles/settings.json", paths_.settings_path());

  ASSERT_TRUE(paths_.write_settings(Settings{.registered_workspace_roots = {"/w/app"}}));
  EXPECT_TRUE(fs::is_symlink(paths_.settings_path()));
  EXPECT_EQ(read_file(real), kOneRoot);
  EXPECT_THAT(entries(), ::testing::ElementsAre("settings.json"));
}

}  // namespace
}  // namespace nolva::config
