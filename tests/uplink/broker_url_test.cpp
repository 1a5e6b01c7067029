#include "uplink/detail/broker_url.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace nolva::uplink::detail {
namespace {

constexpr std::string_view kSecret = "S3CRET-b7f0";

TEST(BrokerUrl, SplitsWhatTheConnectionNeeds) {
  struct Case {
    std::string_view name, text;
    bool secure;
    std::string_view host, port, host_header, target, redacted;
  };
  const Case cases[] = {
      {"ws with port and query", "ws://127.0.0.1:8080/p?kind=daemon&credential=S3CRET-b7f0", false,
       "127.0.0.1", "8080", "127.0.0.1:8080", "/p?kind=daemon&credential=S3CRET-b7f0",
       "ws://127.0.0.1:8080/p"},
      {"wss default port", "wss://broker.example/production/", true, "broker.example", "443",
       "broker.example", "/production/", "wss://broker.example/production/"},
      {"ws default port", "ws://b/", false, "b", "80", "b", "/", "ws://b/"},
      {"no path", "wss://b?x=1", true, "b", "443", "b", "/?x=1", "wss://b/"},
      {"scheme in capitals", "WSS://b/", true, "b", "443", "b", "/", "wss://b/"},
      {"IPv6 literal", "ws://[::1]:9/x", false, "::1", "9", "[::1]:9", "/x", "ws://[::1]:9/x"},
      {"user information never printed", "wss://me:pw@b/x?credential=S3CRET-b7f0", true, "b", "443",
       "b", "/x?credential=S3CRET-b7f0", "wss://b/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = BrokerUrl::parse(c.text);
    ASSERT_TRUE(url) << url.error().detail;
    EXPECT_EQ(url->secure(), c.secure);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->host_header(), c.host_header);
    EXPECT_EQ(url->target(), c.target);
    EXPECT_EQ(url->redacted(), c.redacted);
    std::ostringstream printed;
    printed << *url;
    EXPECT_EQ(printed.str(), c.redacted);
  }
}

TEST(BrokerUrl, RefusesWhatCannotBeABrokerWithoutShowingTheQuery) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"http", "http://b/?credential=S3CRET-b7f0",
       "unsupported scheme `http` in broker URL http://b/; use ws:// or wss://"},
      {"no host", "ws:///p?credential=S3CRET-b7f0", "broker URL ws:///p has no host"},
      {"port out of range", "ws://b:70000/?credential=S3CRET-b7f0",
       "broker URL ws://b:70000/ has an invalid port"},
      // The parser takes what follows such a port, or a bracketed address, as a path that
      // does not start with "/": the request line would carry it and the printed URL would
      // run host and path together.
      {"letters after the port", "ws://b:80x?credential=S3CRET-b7f0",
       "broker URL ws://b:80x has an invalid port"},
      {"port of letters", "ws://b:x9/p?credential=S3CRET-b7f0",
       "broker URL ws://b:x9/p has an invalid port"},
      {"letters after an address", "ws://[::1]x?credential=S3CRET-b7f0",
       "invalid broker URL ws://[::1]x"},
      {"not a URL", "broker.example/p?credential=S3CRET-b7f0",
       "invalid broker URL broker.example/p (query not shown)"},
      {"credential that is not URL text", "ws://b/p?credential=S3CRET-b7f0 x",
       "invalid broker URL ws://b/p (query not shown)"},
      {"user information dropped", "ws://me:S3CRET-b7f0@b/p x", "invalid broker URL ws://b/p x"},
      {"fragment", "ws://b/x?q#S3CRET-b7f0",
       "broker URL ws://b/x has a fragment (#...), which a WebSocket URL cannot carry"},
      // A base URL with a fragment puts the authentication query inside it, where it would
      // neither reach the broker nor be found by scrub().
      {"credential inside a fragment", "ws://b/x#f?kind=daemon&userId=u&machineId=m&credential=S3CRET-b7f0",
       "broker URL ws://b/x has a fragment (#...), which a WebSocket URL cannot carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = BrokerUrl::parse(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind, BrokerError::Kind::WebSocket);
    EXPECT_EQ(url.error().detail, c.want);
  }
}

TEST(BrokerUrl, ResolvesRedirectLocationsAgainstItself) {
  auto base = BrokerUrl::parse("ws://b:1/a/b?credential=S3CRET-b7f0");
  ASSERT_TRUE(base);
  struct Case {
    std::string_view name, location;
    bool secure;
    std::string_view host_header, target;
  };
  const Case cases[] = {
      {"absolute path", "/hop/1?q=2", false, "b:1", "/hop/1?q=2"},
      {"relative path", "next?q", false, "b:1", "/a/next?q"},
      {"other host and scheme", "wss://o:2/z", true, "o:2", "/z"},
      {"scheme-relative", "//o:3/p", false, "o:3", "/p"},
      {"fragment dropped", "/hop#f", false, "b:1", "/hop"},
      {"fragment alone: the same URL, query kept", "#f", false, "b:1", "/a/b?credential=S3CRET-b7f0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = base->resolve(c.location);
    ASSERT_TRUE(next) << next.error().detail;
    EXPECT_EQ(next->secure(), c.secure);
    EXPECT_EQ(next->host_header(), c.host_header);
    EXPECT_EQ(next->target(), c.target);
  }
  auto bad = base->resolve("http://o/?credential=S3CRET-b7f0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail.find(kSecret), std::string::npos) << bad.error().detail;
}

TEST(BrokerUrl, ScrubRemovesTheQueryAndTheCredential) {
  auto url = BrokerUrl::parse("ws://b/p?kind=daemon&credential=S3CRET-b7f0");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scrub("GET /p?kind=daemon&credential=S3CRET-b7f0 failed; S3CRET-b7f0"),
            "GET /p?<redacted> failed; <redacted>");
}

}  // namespace
}  // namespace nolva::uplink::detail
