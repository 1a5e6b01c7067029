#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/temp_dir.hpp"

namespace nolva::config {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class ReadConfig : public ::testing::Test {
 protected:
  TempDir home_;
  NolvaPaths paths_{home_.path() / ".config" / "nolva"};
};

TEST_F(ReadConfig, MissingSettingsGivesDefaultsAndWritesNothing) {
  auto settings = paths_.read_settings();
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(*settings, Settings{});
  EXPECT_EQ(settings->environment, Environment::Development);
  EXPECT_EQ(settings->log_level, LogLevel::Info);
  EXPECT_FALSE(fs::exists(paths_.config_dir()));
}

TEST_F(ReadConfig, MissingCredentialsIsAbsentNotAnError) {
  auto credentials = paths_.read_credentials();
  ASSERT_TRUE(credentials) << credentials.error().message();
  EXPECT_FALSE(*credentials);
}

TEST_F(ReadConfig, ReadsSettings) {
  struct Case {
    std::string_view name, text;
    Settings want;
  };
  const Case cases[] = {
      {"only the required keys",
       R"({"environment":"production","logLevel":"warn","registeredWorkspaceRoots":[]})",
       Settings{.environment = Environment::Production, .log_level = LogLevel::Warn}},
      {"every key, pretty, with white space around",
       "\n  {\n  \"backendUrl\": \"https://api.example\",\n  \"brokerUrl\": \"wss://b.example/x\",\n"
       "  \"environment\": \"development\",\n  \"logLevel\": \"trace\",\n"
       "  \"machineDisplayName\": \"Zo\xc3\xab's Mac\",\n  \"localSocketPath\": \"/tmp/n.sock\",\n"
       "  \"registeredWorkspaceRoots\": [\"/w/app\", \"/w/lib\"]\n}\n\t ",
       Settings{.backend_url = "https://api.example",
                .broker_url = "wss://b.example/x",
                .environment = Environment::Development,
                .log_level = LogLevel::Trace,
                .machine_display_name = "Zo\xc3\xab's Mac",
                .local_socket_path = "/tmp/n.sock",
                .registered_workspace_roots = {"/w/app", "/w/lib"}}},
      {"explicit nulls are absent",
       R"({"backendUrl":null,"brokerUrl":null,"environment":"production","logLevel":"error",)"
       R"("machineDisplayName":null,"localSocketPath":null,"registeredWorkspaceRoots":["/a"]})",
       Settings{.environment = Environment::Production,
                .log_level = LogLevel::Error,
                .registered_workspace_roots = {"/a"}}},
      {"unknown keys are ignored",
       R"({"theme":{"dark":true},"environment":"development","logLevel":"debug",)"
       R"("registeredWorkspaceRoots":["/a","/a"],"extra":[1,2]})",
       Settings{.log_level = LogLevel::Debug, .registered_workspace_roots = {"/a", "/a"}}},
      {"escapes decoded",
       R"({"environment":"development","logLevel":"info","brokerUrl":"ws://h/\u00e9\"\\\n",)"
       R"("registeredWorkspaceRoots":["/w/a b"]})",
       Settings{.broker_url = "ws://h/\xc3\xa9\"\\\n", .registered_workspace_roots = {"/w/a b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(paths_.settings_path(), c.text);
    auto settings = paths_.read_settings();
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(*settings, c.want);
  }
}

TEST_F(ReadConfig, RefusesBadSettingsWithTheFileAndTheReason) {
  enum class Match { Exact, Prefix };
  struct Case {
    std::string_view name, text;
    ConfigError::Kind kind;
    std::string_view detail;
    Match match = Match::Exact;
  };
  using K = ConfigError::Kind;
  const Case cases[] = {
      {"missing logLevel", R"({"environment":"production","registeredWorkspaceRoots":[]})",
       K::Parse, "missing field `logLevel`"},
      {"missing roots", R"({"environment":"production","logLevel":"info"})", K::Parse,
       "missing field `registeredWorkspaceRoots`"},
      {"first missing key in declaration order", R"({"registeredWorkspaceRoots":[]})", K::Parse,
       "missing field `environment`"},
      {"repeated key",
       R"({"environment":"production","logLevel":"info","logLevel":"warn","registeredWorkspaceRoots":[]})",
       K::Parse, "duplicate field `logLevel`", Match::Prefix},
      {"repeated unknown key",
       R"({"x":1,"x":2,"environment":"production","logLevel":"info","registeredWorkspaceRoots":[]})",
       K::Parse, "duplicate field `x`", Match::Prefix},
      {"unknown log level",
       R"({"environment":"production","logLevel":"verbose","registeredWorkspaceRoots":[]})",
       K::Parse,
       "unknown variant `verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {"enumerations are case-sensitive",
       R"({"environment":"production","logLevel":"Info","registeredWorkspaceRoots":[]})",
       K::Parse,
       "unknown variant `Info`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {"unknown environment",
       R"({"environment":"staging","logLevel":"info","registeredWorkspaceRoots":[]})", K::Parse,
       "unknown variant `staging`, expected `development` or `production`"},
      {"log level of the wrong type",
       R"({"environment":"production","logLevel":5,"registeredWorkspaceRoots":[]})", K::Parse,
       "invalid type: integer `5`, expected enum LogLevel"},
      {"environment null",
       R"({"environment":null,"logLevel":"info","registeredWorkspaceRoots":[]})", K::Parse,
       "invalid type: null, expected enum Environment"},
      {"roots as a string",
       R"({"environment":"production","logLevel":"info","registeredWorkspaceRoots":"/w"})",
       K::Parse, "invalid type: string \"/w\", expected a sequence"},
      {"roots null",
       R"({"environment":"production","logLevel":"info","registeredWorkspaceRoots":null})",
       K::Parse, "invalid type: null, expected a sequence"},
      {"a root that is not a string",
       R"({"environment":"production","logLevel":"info","registeredWorkspaceRoots":["/a",1.5]})",
       K::Parse, "invalid type: floating point `1.5`, expected path string"},
      {"broker URL of the wrong type",
       R"({"brokerUrl":true,"environment":"production","logLevel":"info","registeredWorkspaceRoots":[]})",
       K::Parse, "invalid type: boolean `true`, expected a string"},
      {"socket path as an object",
       R"({"localSocketPath":{},"environment":"production","logLevel":"info","registeredWorkspaceRoots":[]})",
       K::Parse, "invalid type: map, expected path string"},
      {"the first bad key in the document wins over a missing one",
       R"({"logLevel":[]})", K::Parse, "invalid type: sequence, expected enum LogLevel"},
      {"not an object", R"(["production"])", K::Parse,
       "invalid type: sequence, expected struct Settings"},
      {"empty file", "", K::Parse, "", Match::Prefix},
      {"cut short", R"({"environment":"production")", K::Parse, "", Match::Prefix},
      {"text after the value",
       R"({"environment":"production","logLevel":"info","registeredWorkspaceRoots":[]} {})",
       K::Parse, "trailing characters", Match::Prefix},
      {"not UTF-8", "{\"environment\":\"pr\xff\"}", K::Access,
       "stream did not contain valid UTF-8"},
      {"not UTF-8 outside any string", "\xef\xbb\xbf\xc0{}", K::Access,
       "stream did not contain valid UTF-8"},
  };
  const std::string where = paths_.settings_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(paths_.settings_path(), c.text);
    auto settings = paths_.read_settings();
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().kind, c.kind);
    EXPECT_EQ(settings.error().path, paths_.settings_path());
    std::string head = (c.kind == K::Parse ? "failed to parse " : "failed to access ") + where +
                       ": " + std::string(c.detail);
    if (c.match == Match::Exact) {
      EXPECT_EQ(settings.error().message(), head);
    } else {
      EXPECT_THAT(settings.error().message(), ::testing::StartsWith(head));
      EXPECT_GT(settings.error().message().size(), head.size());
    }
  }
}

TEST_F(ReadConfig, ADirectoryNamedSettingsJsonIsAnAccessErrorNotTheDefaults) {
  fs::create_directories(paths_.settings_path());
  auto settings = paths_.read_settings();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(),
            "failed to access " + paths_.settings_path().string() + ": Is a directory");

  fs::create_directories(paths_.credentials_path());
  auto credentials = paths_.read_credentials();
  ASSERT_FALSE(credentials);
  EXPECT_EQ(credentials.error().message(),
            "failed to access " + paths_.credentials_path().string() + ": Is a directory");
}

TEST_F(ReadConfig, ReadsCredentials) {
  struct Case {
    std::string_view name, text;
    Credentials want;
  };
  const Case cases[] = {
      {"every key",
       R"({"machineId":"m1","userId":"u1","userEmail":"a@b.example","credential":"s3cret"})",
       Credentials{"m1", "u1", "a@b.example", "s3cret"}},
      {"without userId", R"({"machineId":"m1","credential":"s3cret"})",
       Credentials{"m1", std::nullopt, std::nullopt, "s3cret"}},
      {"nulls and unknown keys",
       R"({"credential":"c","userEmail":null,"issuedAt":17,"userId":null,"machineId":"m"})",
       Credentials{"m", std::nullopt, std::nullopt, "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(paths_.credentials_path(), c.text);
    auto credentials = paths_.read_credentials();
    ASSERT_TRUE(credentials) << credentials.error().message();
    ASSERT_TRUE(*credentials);
    EXPECT_EQ(**credentials, c.want);
  }
}

TEST_F(ReadConfig, RefusesBadCredentials) {
  struct Case {
    std::string_view name, text, want;
  };
  const std::string parse = "failed to parse " + paths_.credentials_path().string() + ": ";
  const std::string access = "failed to access " + paths_.credentials_path().string() + ": ";
  const Case cases[] = {
      {"missing credential", R"({"machineId":"m1","userId":"u1"})",
       "missing field `credential`"},
      {"missing machineId", R"({"credential":"c"})", "missing field `machineId`"},
      {"machineId of the wrong type", R"({"machineId":7,"credential":"c"})",
       "invalid type: integer `7`, expected a string"},
      {"credential null", R"({"machineId":"m","credential":null})",
       "invalid type: null, expected a string"},
      {"userId of the wrong type", R"({"machineId":"m","userId":[],"credential":"c"})",
       "invalid type: sequence, expected a string"},
      {"not an object", R"(["m"])", "invalid type: sequence, expected struct Credentials"},
      {"a bare string is not quoted", R"("m")", "invalid type: string, expected struct Credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(paths_.credentials_path(), c.text);
    auto credentials = paths_.read_credentials();
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error().message(), parse + std::string(c.want));
  }

  write_file(paths_.credentials_path(), R"({"machineId":"m","credential":"a","credential":"b"})");
  auto repeated = paths_.read_credentials();
  ASSERT_FALSE(repeated);
  EXPECT_THAT(repeated.error().message(),
              ::testing::StartsWith(parse + "duplicate field `credential`"));

  write_file(paths_.credentials_path(), "{\"machineId\":\"m\xfe\",\"credential\":\"c\"}");
  auto binary = paths_.read_credentials();
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), access + "stream did not contain valid UTF-8");
}

// A credential must never reach an error text, even when the file around it is broken.
TEST_F(ReadConfig, ErrorsNeverQuoteTheCredential) {
  const std::string_view broken[] = {
      R"({"machineId":"m","credential":"hunter2-secret"} x)",
      R"({"machineId":"m","credential":"hunter2-secret")",
      R"({"machineId":"m","credential":"hunter2-secret","credential":"hunter2-secret"})",
      R"({"machineId":false,"credential":"hunter2-secret"})",
      R"("hunter2-secret")",
  };
  for (auto text : broken) {
    SCOPED_TRACE(text);
    write_file(paths_.credentials_path(), text);
    auto credentials = paths_.read_credentials();
    ASSERT_FALSE(credentials);
    EXPECT_THAT(credentials.error().message(), ::testing::Not(::testing::HasSubstr("hunter2")));
  }
}

}  // namespace
}  // namespace nolva::config
