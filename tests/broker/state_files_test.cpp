// The broker's two state files, accounts.json and login-sessions.json: the exact bytes
// written, the records read back, and the error text of each kind of damage.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "broker/detail/accounts.hpp"
#include "broker/detail/login_sessions.hpp"
#include "platform/strict_json.hpp"

namespace nolva::broker::detail {
namespace {

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

const MachineRecord kLaptop{"mach_0123456789abcdef", "alice", "laptop \"one\"\\", kDigestA,
                            "2026-01-01T00:00:00Z"};
const MachineRecord kBox{"mach_2", "bob", "box \xc3\xa9t\xc3\xa9", kDigestB, "2026-02-03T04:05:06Z"};
const UiTokenRecord kConsole{"ui_1", "alice", kDigestC, "2026-03-01T00:00:00Z"};

struct AccountsCase {
  const char* name;
  std::vector<MachineRecord> machines;
  std::vector<UiTokenRecord> ui_tokens;
  std::string text;
};

const std::vector<AccountsCase>& accounts_cases() {
  static const std::vector<AccountsCase> cases = {
      {"empty", {}, {},
       "{\n"
       "  \"version\": 1,\n"
       "  \"machines\": [],\n"
       "  \"uiTokens\": []\n"
       "}\n"},
      {"machines only", {kLaptop, kBox}, {},
       "{\n"
       "  \"version\": 1,\n"
       "  \"machines\": [\n"
       "    {\"machineId\": \"mach_0123456789abcdef\", \"userId\": \"alice\", \"name\": \"laptop \\\"one\\\"\\\\\", "
       "\"credentialSha256\": \"" + kDigestA + "\", \"createdAt\": \"2026-01-01T00:00:00Z\"},\n"
       "    {\"machineId\": \"mach_2\", \"userId\": \"bob\", \"name\": \"box \xc3\xa9t\xc3\xa9\", "
       "\"credentialSha256\": \"" + kDigestB + "\", \"createdAt\": \"2026-02-03T04:05:06Z\"}\n"
       "  ],\n"
       "  \"uiTokens\": []\n"
       "}\n"},
      {"tokens only", {}, {kConsole},
       "{\n"
       "  \"version\": 1,\n"
       "  \"machines\": [],\n"
       "  \"uiTokens\": [\n"
       "    {\"tokenId\": \"ui_1\", \"userId\": \"alice\", \"tokenSha256\": \"" + kDigestC + "\", "
       "\"createdAt\": \"2026-03-01T00:00:00Z\"}\n"
       "  ]\n"
       "}\n"},
      {"both", {kBox}, {kConsole, UiTokenRecord{"ui_2", "bob", kDigestA, "2026-03-02T00:00:00Z"}},
       "{\n"
       "  \"version\": 1,\n"
       "  \"machines\": [\n"
       "    {\"machineId\": \"mach_2\", \"userId\": \"bob\", \"name\": \"box \xc3\xa9t\xc3\xa9\", "
       "\"credentialSha256\": \"" + kDigestB + "\", \"createdAt\": \"2026-02-03T04:05:06Z\"}\n"
       "  ],\n"
       "  \"uiTokens\": [\n"
       "    {\"tokenId\": \"ui_1\", \"userId\": \"alice\", \"tokenSha256\": \"" + kDigestC + "\", "
       "\"createdAt\": \"2026-03-01T00:00:00Z\"},\n"
       "    {\"tokenId\": \"ui_2\", \"userId\": \"bob\", \"tokenSha256\": \"" + kDigestA + "\", "
       "\"createdAt\": \"2026-03-02T00:00:00Z\"}\n"
       "  ]\n"
       "}\n"},
  };
  return cases;
}

TEST(AccountsFile, WritesTheSameBytesAndReadsTheSameRecords) {
  for (const auto& c : accounts_cases()) {
    SCOPED_TRACE(c.name);
    Accounts accounts(c.machines, c.ui_tokens);
    EXPECT_EQ(encode_accounts(accounts), c.text);
    auto back = decode_accounts(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->machines(), c.machines);
    EXPECT_EQ(back->ui_tokens(), c.ui_tokens);
  }
}

TEST(AccountsFile, ReadsWhatItDoesNotWrite) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MachineRecord> machines;
  };
  const std::string laptop_fields =
      R"("machineId":"mach_0123456789abcdef","userId":"alice","name":"laptop \"one\"\\",)"
      R"("credentialSha256":")" + kDigestA + R"(","createdAt":"2026-01-01T00:00:00Z")";
  const Case cases[] = {
      {"an empty object", "{}", {}},
      {"no version", R"({"machines":[{)" + laptop_fields + "}]}", {kLaptop}},
      {"a version whose value is not checked", R"({"version":7,"machines":[]})", {}},
      {"unknown keys in the file and in a record",
       R"({"later":true,"machines":[{"extra":[1],)" + laptop_fields + "}]}", {kLaptop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = decode_accounts(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->machines(), c.machines);
    EXPECT_TRUE(back->ui_tokens().empty());
  }
}

TEST(AccountsFile, NamesTheRecordAndTheFieldThatIsWrong) {
  const std::string machine_tail =
      R"("name":"n","credentialSha256":"d","createdAt":"t")";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[]", "not a JSON object"},
      {R"({"machines":[5]})", "a machine is not an object"},
      {R"({"uiTokens":[[]]})", "a UI token is not an object"},
      {R"({"machines":[{"machineId":"m"}]})", "missing field `userId` in a machine"},
      {R"({"machines":[{"userId":"u",)" + machine_tail + "}]}", "missing field `machineId` in a machine"},
      {R"({"machines":[{"machineId":5,"userId":"u",)" + machine_tail + "}]}",
       "field `machineId` of a machine is not a string"},
      {R"({"machines":[{"machineId":"m","userId":null,)" + machine_tail + "}]}",
       "field `userId` of a machine is not a string"},
      // The first wrong field in the record's order, wherever it stands in the object.
      {R"({"machines":[{"createdAt":1,"machineId":"m","userId":"u","name":"n","credentialSha256":false}]})",
       "field `credentialSha256` of a machine is not a string"},
      {R"({"uiTokens":[{"tokenId":"t","userId":"u","tokenSha256":"d"}]})",
       "missing field `createdAt` in a UI token"},
      {R"({"uiTokens":[{"tokenId":"t","userId":"u","tokenSha256":{},"createdAt":"c"}]})",
       "field `tokenSha256` of a UI token is not a string"},
      // A later list is read only once the earlier one is whole.
      {R"({"uiTokens":[1],"machines":[2]})", "a machine is not an object"},
      // A list that is not a list is refused: read as empty, the next change would write
      // the file back without its records.
      {R"({"machines":{"machineId":"m"}})", "invalid type: map, expected a sequence"},
      {R"({"uiTokens":"ui_1"})", "invalid type: string \"ui_1\", expected a sequence"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto back = decode_accounts(c.text);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), c.error);
  }
  // Text that is not JSON, or has a key twice, fails with the JSON reader's own text.
  for (std::string_view text : {std::string_view(R"({"machines":[],"machines":[]})"), std::string_view("{")}) {
    auto back = decode_accounts(text);
    ASSERT_FALSE(back) << text;
    EXPECT_EQ(back.error(), platform::parse_strict(text).error().message);
  }
}

TEST(LoginSessionsFile, WritesTheSameBytesOldestFirst) {
  LoginSessions none;
  EXPECT_EQ(none.encode(), "{\"v\":1,\"sessions\":[]}\n");

  const std::string text =
      "{\"v\":1,\"sessions\":[\n"
      "  {\"sha256\":\"" + std::string(64, '2') + "\",\"userId\":\"bob\",\"tokenId\":\"ui_b\",\"created\":900,\"expires\":4500},\n"
      "  {\"sha256\":\"" + std::string(64, '1') + "\",\"userId\":\"alice \\\"a\\\"\",\"tokenId\":\"ui_a\",\"created\":1000,\"expires\":4600}\n"
      "]}\n";
  auto read = LoginSessions::decode(text, LoginLimits{16, 100, std::chrono::hours(1)}, 1000);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(read->encode(), text);
}

TEST(LoginSessionsFile, RefusesADamagedFileWithTheSameTexts) {
  const std::string d(64, 'a');
  auto one = [&](std::string fields) { return "{\"v\":1,\"sessions\":[{" + fields + "}]}"; };
  const std::string whole = "\"sha256\":\"" + d + "\",\"userId\":\"a\",\"tokenId\":\"t\",\"created\":1,\"expires\":2";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[]", "not a JSON object"},
      {R"({"sessions":[]})", "unknown version"},
      {R"({"v":2,"sessions":[]})", "unknown version"},
      {R"({"v":"1","sessions":[]})", "unknown version"},
      {R"({"v":1.0,"sessions":[]})", "unknown version"},
      {R"({"v":1})", "no `sessions` array"},
      {R"({"v":1,"sessions":{}})", "no `sessions` array"},
      {R"({"v":1,"sessions":[null]})", "a session is not an object"},
      {one("\"userId\":\"a\""), "a session lacks sha256, userId, tokenId, created or expires"},
      {one("\"sha256\":\"xyz\",\"userId\":\"a\",\"tokenId\":\"t\",\"created\":1,\"expires\":2"),
       "a session lacks sha256, userId, tokenId, created or expires"},
      {one("\"sha256\":\"" + std::string(64, 'A') + "\",\"userId\":\"a\",\"tokenId\":\"t\",\"created\":1,\"expires\":2"),
       "a session lacks sha256, userId, tokenId, created or expires"},
      {one("\"sha256\":\"" + d + "\",\"userId\":\"a\",\"tokenId\":\"t\",\"created\":\"1\",\"expires\":2"),
       "a session lacks sha256, userId, tokenId, created or expires"},
      {one("\"sha256\":\"" + d + "\",\"userId\":\"a\",\"tokenId\":\"t\",\"created\":1,\"expires\":18446744073709551615"),
       "a session lacks sha256, userId, tokenId, created or expires"},
      {one("\"sha256\":\"" + d + "\",\"userId\":\"a\",\"tokenId\":7,\"created\":1,\"expires\":2"),
       "a session lacks sha256, userId, tokenId, created or expires"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = LoginSessions::decode(c.text, LoginLimits{}, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // A negative creation time is an integer like any other.
  auto read = LoginSessions::decode(one("\"sha256\":\"" + d + "\",\"userId\":\"a\",\"tokenId\":\"t\",\"created\":-5,\"expires\":20"),
                                    LoginLimits{}, 0);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 1u);
  EXPECT_TRUE(LoginSessions::decode(one(whole), LoginLimits{}, 0));
}

}  // namespace
}  // namespace nolva::broker::detail
