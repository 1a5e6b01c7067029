#include "uplink/uplink.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include "uplink/detail/broker_url.hpp"

namespace nolva::uplink {
namespace {

TEST(ChooseBrokerUrl, OverrideThenSettingsThenDefaultTrimmed) {
  const std::string fallback(default_broker_url());
  struct Case {
    std::string_view name;
    std::optional<std::string> override_url, settings_url;
    std::string want;
  };
  const Case cases[] = {
      {"override wins over settings", "ws://o/", "ws://s/", "ws://o/"},
      {"settings without override", std::nullopt, "ws://s/", "ws://s/"},
      {"default without either", std::nullopt, std::nullopt, fallback},
      {"settings trimmed", std::nullopt, " \t ws://s/ \r\n", "ws://s/"},
      {"Unicode white space trimmed", "\u00a0\u3000ws://o/\u2003\u205f\u0085", std::nullopt, "ws://o/"},
      {"empty override means default, not settings", "", "ws://s/", fallback},
      {"blank override means default, not settings", " \u2028\t", "ws://s/", fallback},
      {"blank settings means default", std::nullopt, "\u00a0 ", fallback},
      {"inner white space kept", " ws://o/a b ", std::nullopt, "ws://o/a b"},
      {"zero width space is not white space", "\u200bws://o/", std::nullopt, "\u200bws://o/"},
      {"other letters at the ends kept", "\u00e9ws://o/\u00e9", std::nullopt, "\u00e9ws://o/\u00e9"},
      {"invalid UTF-8 kept", "\xffws://o/\xa0 ", std::nullopt, "\xffws://o/\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings settings;
    settings.broker_url = c.settings_url;
    EXPECT_EQ(choose_broker_url(c.override_url, settings), c.want);
  }
}

TEST(ChooseBrokerUrl, CompiledDefaultIsAUsableBrokerUrl) {
  auto url = detail::BrokerUrl::parse(default_broker_url());
  ASSERT_TRUE(url) << url.error().detail;
  EXPECT_TRUE(url->secure());
}

TEST(AuthenticatedDaemonUrl, AppendsTheDaemonQueryWithValuesAsTheyAre) {
  struct Case {
    std::string_view name, base, user, machine, credential, want;
  };
  const Case cases[] = {
      {"no query yet", "wss://b.example/production/", "u1", "m1", "c1",
       "wss://b.example/production/?kind=daemon&userId=u1&machineId=m1&credential=c1"},
      {"existing query", "wss://b.example/p?region=eu", "u1", "m1", "c1",
       "wss://b.example/p?region=eu&kind=daemon&userId=u1&machineId=m1&credential=c1"},
      {"a ? anywhere counts", "wss://b.example/p#frag?x", "u1", "m1", "c1",
       "wss://b.example/p#frag?x&kind=daemon&userId=u1&machineId=m1&credential=c1"},
      {"bare ?", "ws://b/?", "u", "m", "c", "ws://b/?&kind=daemon&userId=u&machineId=m&credential=c"},
      {"no percent-encoding", "ws://b/", "u@x", "m 1", "a+b/c=", "ws://b/?kind=daemon&userId=u@x&machineId=m 1&credential=a+b/c="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Credentials credentials;
    credentials.user_id = std::string(c.user);
    credentials.machine_id = c.machine;
    credentials.credential = c.credential;
    auto url = authenticated_daemon_url(c.base, credentials);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, c.want);
  }
}

TEST(AuthenticatedDaemonUrl, CredentialsWithoutUserFail) {
  config::Credentials credentials;
  credentials.machine_id = "m1";
  credentials.credential = "c1";
  auto url = authenticated_daemon_url("wss://b.example/", credentials);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().kind, BrokerError::Kind::MissingUserId);
}

}  // namespace
}  // namespace nolva::uplink
