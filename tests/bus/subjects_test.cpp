#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "bus/bus.hpp"
#include "bus/detail/subjects.hpp"

namespace nolva::bus {
namespace {

struct Validity {
  std::string_view name;
  std::string_view text;
  bool subject;  // publishable
  bool pattern;  // subscribable
};

TEST(Subjects, WhatMayBePublishedAndSubscribed) {
  const Validity cases[] = {
      {"one token", "nolva", true, true},
      {"several tokens", "nolva.u.alice.ui", true, true},
      {"star token", "nolva.*.ui", false, true},
      {"tail token", "nolva.u.>", false, true},
      {"tail alone", ">", false, true},
      {"tail not last", "nolva.>.ui", false, false},
      {"star inside a token", "nolva.u*.ui", false, false},
      {"tail inside a token", "nolva.u>", false, false},
      {"empty", "", false, false},
      {"leading dot", ".nolva", false, false},
      {"trailing dot", "nolva.", false, false},
      {"empty token", "nolva..ui", false, false},
      {"space", "nolva.u.al ice", false, false},
      {"tab", "nolva.u\t", false, false},
      {"newline", "nolva\r\n", false, false},
      {"escaped token", "nolva.u.=2E=20", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::valid_subject(c.text), c.subject);
    EXPECT_EQ(detail::valid_pattern(c.text), c.pattern);
  }
}

TEST(Subjects, WhichSubjectsAPatternTakes) {
  struct Case {
    std::string_view pattern, subject;
    bool matches;
  };
  const Case cases[] = {
      {"a.b.c", "a.b.c", true},
      {"a.b.c", "a.b", false},
      {"a.b", "a.b.c", false},
      {"a.b.c", "a.b.cd", false},
      {"a.bc", "a.b", false},
      {"a.*.c", "a.b.c", true},
      {"a.*.c", "a.b.d", false},
      {"a.*", "a.b.c", false},
      {"a.*", "a", false},
      {"*", "a", true},
      {"*", "a.b", false},
      {"*.*", "a.b", true},
      {"a.>", "a.b", true},
      {"a.>", "a.b.c.d", true},
      {"a.>", "a", false},  // `>` takes one token at least
      {">", "a", true},
      {">", "a.b", true},
      {"a.*.>", "a.b", false},
      {"a.*.>", "a.b.c", true},
      {"nolva.u.*.d.*", "nolva.u.alice.d.mach_1", true},
      {"nolva.u.*.d.*", "nolva.u.alice.ui", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.subject));
    EXPECT_EQ(detail::subject_matches(c.pattern, c.subject), c.matches);
  }
}

TEST(Subjects, KeysAndBucketNames) {
  struct Case {
    std::string_view text;
    bool key, bucket;
  };
  const Case cases[] = {
      {"mach_1", true, true},
      {"a-b_c", true, true},
      {"user.machine", true, false},
      {"a/b=c", true, false},
      {"", false, false},
      {".a", false, false},
      {"a.", false, false},
      {"a..b", false, false},
      {"a b", false, false},
      {"a*", false, false},
      {"a>", false, false},
      {"caf\xc3\xa9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::valid_key(c.text), c.key);
    EXPECT_EQ(detail::valid_bucket_name(c.text), c.bucket);
  }
}

TEST(Tokens, AnyIdBecomesOneValidTokenOfItsOwn) {
  struct Case {
    std::string_view id, token;
  };
  const Case cases[] = {
      {"mach_0123abcd", "mach_0123abcd"},
      {"Alice-B", "Alice-B"},
      {"", "="},
      {"a.b", "a=2Eb"},
      {"*", "=2A"},
      {">", "=3E"},
      {"al ice", "al=20ice"},
      {"=", "=3D"},
      {"=2E", "=3D2E"},
      {"a/b", "a=2Fb"},
      {"caf\xc3\xa9", "caf=C3=A9"},
      {std::string_view("\0x", 2), "=00x"},
      {"\x7f", "=7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(subject_token(c.id), c.token);
    EXPECT_EQ(key_token(c.id), c.token);
  }
  // Ids that a naive escape would merge: every one keeps a token of its own, valid as a
  // subject token and as a key, and two of them joined by a dot stay valid.
  const std::string_view ids[] = {"",    "=",   "==",  "=3D", "a.b", "a=2Eb", "a_b", "a-b", ".",
                                  "..",  "*",   ">",   " ",   "a b", "a\nb", "A",   "a",   "=2"};
  std::set<std::string> tokens;
  for (auto id : ids) {
    auto token = subject_token(id);
    SCOPED_TRACE(id);
    EXPECT_TRUE(tokens.insert(token).second) << token;
    EXPECT_TRUE(detail::valid_subject("nolva.u." + token + ".ui"));
    EXPECT_TRUE(detail::valid_key(key_token(id) + "." + key_token(id)));
  }
}

TEST(BusErrors, MessagesNameTheStep) {
  struct Case {
    BusError error;
    std::string_view text;
  };
  const Case cases[] = {
      {{BusError::Kind::Connect, "no server answered (nats://127.0.0.1:1)"},
       "cannot reach the bus: no server answered (nats://127.0.0.1:1)"},
      {{BusError::Kind::Bucket, "invalid bucket name `a.b`"}, "bus bucket: invalid bucket name `a.b`"},
      {{BusError::Kind::Request, "timeout"}, "bus request failed: timeout"},
      {{BusError::Kind::Closed, ""}, "the bus is closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace nolva::bus
