// The indexes of Accounts: after every kind of change they give what a scan of the records
// gives, and machines_of keeps the records' order.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "broker/detail/accounts.hpp"
#include "broker/detail/secrets.hpp"

namespace nolva::broker::detail {
namespace {

const std::vector<std::string> kUsers = {"alice", "bob", "carol"};
const std::vector<std::string> kMachineIds = {"m1", "m2", "m3", "m4", "m5"};
const std::vector<std::string> kTokenIds = {"ui_1", "ui_2", "ui_3"};
const std::vector<std::string> kSecrets = {"secret-1", "secret-2", "secret-3"};

MachineRecord machine(std::string id, std::string user) {
  return MachineRecord{std::move(id), std::move(user), "box", sha256_hex("c"), "2026-01-01T00:00:00Z"};
}
UiTokenRecord token(std::string id, std::string user, std::string_view secret) {
  return UiTokenRecord{std::move(id), std::move(user), sha256_hex(secret), "2026-01-01T00:00:00Z"};
}

bool points_into(const MachineRecord* m, const std::vector<MachineRecord>& records) {
  return m >= records.data() && m < records.data() + records.size();
}

// What the indexes answer for every probe, checked against a scan of the records and
// against the records' own storage (an answer pointing elsewhere is a stale index).
std::string answers(const Accounts& accounts) {
  std::string out;
  for (const auto& user : kUsers) {
    out += user + ":[";
    std::vector<const MachineRecord*> scanned;
    for (const auto& m : accounts.machines())
      if (m.user_id == user) scanned.push_back(&m);
    const auto& indexed = accounts.machines_of(user);
    EXPECT_EQ(indexed, scanned) << user;
    for (std::size_t i = 0; i < indexed.size(); ++i) out += (i ? "," : "") + indexed[i]->machine_id;
    out += "] ";
  }
  for (const auto& id : kMachineIds) {
    const MachineRecord* m = accounts.machine(id);
    if (m) {
      EXPECT_TRUE(points_into(m, accounts.machines())) << id;
    }
    const MachineRecord* scanned = nullptr;
    for (const auto& r : accounts.machines())
      if (r.machine_id == id && !scanned) scanned = &r;
    EXPECT_EQ(m, scanned) << id;
    if (m) out += id + "=" + m->user_id + " ";
  }
  for (const auto& id : kTokenIds) {
    const UiTokenRecord* t = accounts.token(id);
    if (t) out += id + "=" + t->user_id + " ";
  }
  for (const auto& secret : kSecrets) {
    const UiTokenRecord* t = accounts.token_for_secret(secret);
    if (t) {
      EXPECT_TRUE(t >= accounts.ui_tokens().data() && t < accounts.ui_tokens().data() + accounts.ui_tokens().size());
      out += secret + "->" + t->token_id + " ";
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(AccountsIndex, AnswersAsAScanWouldAfterEveryChange) {
  struct Step {
    const char* name;
    std::function<void(Accounts&)> change;
    std::string want;
  };
  const Step steps[] = {
      {"loaded, a user's machines apart in the list",
       [](Accounts& a) {
         a = Accounts({machine("m1", "alice"), machine("m2", "bob"), machine("m3", "alice")},
                      {token("ui_1", "alice", "secret-1")});
       },
       "alice:[m1,m3] bob:[m2] carol:[] m1=alice m2=bob m3=alice ui_1=alice secret-1->ui_1"},
      {"a machine added to a user with machines goes last",
       [](Accounts& a) { a.add_machine(machine("m4", "alice")); },
       "alice:[m1,m3,m4] bob:[m2] carol:[] m1=alice m2=bob m3=alice m4=alice ui_1=alice secret-1->ui_1"},
      {"a machine of a new user",
       [](Accounts& a) { a.add_machine(machine("m5", "carol")); },
       "alice:[m1,m3,m4] bob:[m2] carol:[m5] m1=alice m2=bob m3=alice m4=alice m5=carol ui_1=alice "
       "secret-1->ui_1"},
      {"the first machine revoked",
       [](Accounts& a) { EXPECT_EQ(a.revoke_machine("m1"), 1u); },
       "alice:[m3,m4] bob:[m2] carol:[m5] m2=bob m3=alice m4=alice m5=carol ui_1=alice secret-1->ui_1"},
      {"a user's last machine revoked",
       [](Accounts& a) { EXPECT_EQ(a.revoke_machine("m2"), 1u); },
       "alice:[m3,m4] bob:[] carol:[m5] m3=alice m4=alice m5=carol ui_1=alice secret-1->ui_1"},
      {"revoking what is not there changes nothing",
       [](Accounts& a) {
         EXPECT_EQ(a.revoke_machine("m2"), 0u);
         EXPECT_EQ(a.revoke_ui_token("ui_9"), 0u);
       },
       "alice:[m3,m4] bob:[] carol:[m5] m3=alice m4=alice m5=carol ui_1=alice secret-1->ui_1"},
      {"tokens added",
       [](Accounts& a) {
         a.add_ui_token(token("ui_2", "bob", "secret-2"));
         a.add_ui_token(token("ui_3", "alice", "secret-3"));
       },
       "alice:[m3,m4] bob:[] carol:[m5] m3=alice m4=alice m5=carol ui_1=alice ui_2=bob ui_3=alice "
       "secret-1->ui_1 secret-2->ui_2 secret-3->ui_3"},
      {"a token revoked no longer opens by its secret",
       [](Accounts& a) { EXPECT_EQ(a.revoke_ui_token("ui_1"), 1u); },
       "alice:[m3,m4] bob:[] carol:[m5] m3=alice m4=alice m5=carol ui_2=bob ui_3=alice "
       "secret-2->ui_2 secret-3->ui_3"},
      {"reloaded from the file it writes",
       [](Accounts& a) {
         auto back = decode_accounts(encode_accounts(a));
         ASSERT_TRUE(back) << back.error();
         a = std::move(*back);
       },
       "alice:[m3,m4] bob:[] carol:[m5] m3=alice m4=alice m5=carol ui_2=bob ui_3=alice "
       "secret-2->ui_2 secret-3->ui_3"},
      {"copied, then the original changed: the copy answers for its own records",
       [](Accounts& a) {
         Accounts original = a;
         a = original;  // the copy under test
         original.revoke_machine("m3");
         original.add_machine(machine("m1", "bob"));
         EXPECT_EQ(answers(original),
                   "alice:[m4] bob:[m1] carol:[m5] m1=bob m4=alice m5=carol ui_2=bob ui_3=alice "
                   "secret-2->ui_2 secret-3->ui_3");
       },
       "alice:[m3,m4] bob:[] carol:[m5] m3=alice m4=alice m5=carol ui_2=bob ui_3=alice "
       "secret-2->ui_2 secret-3->ui_3"},
      {"moved from: empty and consistent",
       [](Accounts& a) {
         Accounts moved = std::move(a);
         EXPECT_EQ(answers(a), "alice:[] bob:[] carol:[]");
         a = std::move(moved);
       },
       "alice:[m3,m4] bob:[] carol:[m5] m3=alice m4=alice m5=carol ui_2=bob ui_3=alice "
       "secret-2->ui_2 secret-3->ui_3"},
  };
  Accounts accounts;
  EXPECT_EQ(answers(accounts), "alice:[] bob:[] carol:[]");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(accounts);
    EXPECT_EQ(answers(accounts), step.want);
  }
}

TEST(AccountsIndex, ARepeatedIdFindsItsFirstRecord) {
  Accounts accounts({machine("m1", "alice"), machine("m1", "bob")}, {});
  ASSERT_NE(accounts.machine("m1"), nullptr);
  EXPECT_EQ(accounts.machine("m1")->user_id, "alice");
  EXPECT_EQ(accounts.revoke_machine("m1"), 2u);
  EXPECT_EQ(accounts.machine("m1"), nullptr);
}

}  // namespace
}  // namespace nolva::broker::detail
