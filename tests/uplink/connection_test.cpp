#include "uplink/detail/connection.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>  // TCP_KEEPINTVL, TCP_KEEPCNT
#include <sys/socket.h>

#include <functional>
#include <thread>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/socket_options.hpp"
#include "platform/unique_fd.hpp"
#include "support/fake_broker/fake_broker.hpp"
#include "support/fake_broker/wait.hpp"

namespace nolva::uplink::detail {
namespace {

using test::BrokerEvent;
using test::FakeBroker;
using test::TestCa;
using test::wait_for;
using Kind = ReadResult::Kind;
using namespace std::chrono_literals;

const TestCa& test_ca() {
  static const TestCa ca("nolva test CA");
  return ca;
}

const TestCa& other_ca() {
  static const TestCa ca("some other CA");
  return ca;
}

ConnectOptions trusting(const TestCa& ca) {
  ConnectOptions options;
  options.trust_roots = {ca.cert_pem()};
  return options;
}

FakeBroker::Options broker_options(bool tls, std::string_view subject_alt_names = "IP:127.0.0.1,DNS:localhost") {
  FakeBroker::Options options;
  if (tls) options.tls = test_ca().issue(subject_alt_names);
  return options;
}

// Reads until something other than a timeout comes, as the event loop does.
ReadResult next_message(Connection& connection) {
  const auto deadline = std::chrono::steady_clock::now() + test::kBrokerWait;
  ReadResult result;
  do {
    result = connection.read(10ms);
  } while (result.kind == Kind::Timeout && std::chrono::steady_clock::now() < deadline);
  return result;
}

bool saw(const FakeBroker& broker, BrokerEvent::Kind kind) {
  for (const auto& e : broker.events())
    if (e.kind == kind) return true;
  return false;
}

// A port where nothing listens: bound but not listening, so a connect is refused.
struct ClosedPort {
  // No SOCK_CLOEXEC: macOS lacks it, and nothing is spawned while the test holds the port.
  ClosedPort() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  platform::UniqueFd fd;
  std::uint16_t port = 0;
};

// Completes TCP handshakes (the kernel's backlog) and never says a word.
struct SilentListener : ClosedPort {
  SilentListener() { listening = ::listen(fd.get(), 8) == 0; }
  bool listening = false;
};

struct Transport {
  std::string_view name;
  bool tls;
};
constexpr Transport kTransports[] = {{"ws", false}, {"wss", true}};

TEST(Connection, ExchangesTextAndBinaryThenReportsTheBrokersClose) {
  for (const auto& t : kTransports) {
    SCOPED_TRACE(t.name);
    FakeBroker broker(broker_options(t.tls));
    auto connection = Connection::open(broker.daemon_url(), trusting(test_ca()));
    ASSERT_TRUE(connection) << connection.error().detail;
    BrokerEvent connected;
    ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected, &connected));
    EXPECT_EQ(connected.text,
              "/production/?kind=daemon&userId=user-1&machineId=machine-1&credential=" +
                  broker.options().credential);
    EXPECT_EQ(connected.host, "127.0.0.1:" + std::to_string(broker.port()));
    // The upgrade carries nothing beyond what RFC 6455 asks for.
    EXPECT_EQ(connected.header_names, (std::vector<std::string>{"Host", "Upgrade", "Connection",
                                                                "Sec-WebSocket-Key",
                                                                "Sec-WebSocket-Version"}));

    ASSERT_TRUE(connection->send_text("{\"hello\":1}"));
    BrokerEvent text;
    ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonText, &text));
    EXPECT_EQ(text.text, "{\"hello\":1}");

    broker.send_text("from broker");
    auto read = next_message(*connection);
    ASSERT_EQ(read.kind, Kind::Text) << read.error;
    EXPECT_EQ(read.payload, "from broker");

    broker.send_binary(std::string("\x00\x01\x02\x03\x04", 5));
    read = next_message(*connection);
    ASSERT_EQ(read.kind, Kind::Binary) << read.error;
    EXPECT_EQ(read.payload.size(), 5u);

    broker.send_close(1000, "bye");
    read = next_message(*connection);
    ASSERT_EQ(read.kind, Kind::Close) << read.error;
    EXPECT_EQ(read.close_code, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(read.close_reason, "bye");
    // The client answered the close frame with its own.
    BrokerEvent answer;
    ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonClosed, &answer));
    EXPECT_EQ(answer.code, std::optional<std::uint16_t>(1000));

    EXPECT_EQ(connection->read(10ms).kind, Kind::Closed);
    EXPECT_EQ(connection->read(10ms).kind, Kind::AlreadyClosed);
    EXPECT_FALSE(connection->send_text("late"));
  }
}

TEST(Connection, CloseFrameWithoutCodeHasNoCode) {
  FakeBroker broker;
  auto connection = Connection::open(broker.daemon_url());
  ASSERT_TRUE(connection) << connection.error().detail;
  ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected));
  broker.send_close();
  auto read = next_message(*connection);
  ASSERT_EQ(read.kind, Kind::Close) << read.error;
  EXPECT_EQ(read.close_code, std::nullopt);
  EXPECT_EQ(read.close_reason, "");
  EXPECT_EQ(connection->read(10ms).kind, Kind::Closed);
}

// The closing handshake ends when the broker closes TCP; one that never does must not keep
// the connection half-closed for ever.
TEST(Connection, BrokerThatClosesButKeepsTcpOpenStillEndsNormally) {
  for (const auto& t : kTransports) {
    SCOPED_TRACE(t.name);
    auto options = broker_options(t.tls);
    options.read_daemon = false;  // so the broker never sees our answer and never hangs up
    FakeBroker broker(options);
    auto connect = trusting(test_ca());
    connect.close_timeout = 200ms;
    auto connection = Connection::open(broker.daemon_url(), connect);
    ASSERT_TRUE(connection) << connection.error().detail;
    ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected));
    broker.send_raw(std::string("\x88\x05\x03\xe8" "bye", 7));  // close frame: 1000 "bye"
    auto read = next_message(*connection);
    ASSERT_EQ(read.kind, Kind::Close) << read.error;
    EXPECT_EQ(read.close_code, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(read.close_reason, "bye");
    EXPECT_EQ(connection->read(10ms).kind, Kind::Closed);
  }
}

TEST(Connection, DroppedWithoutCloseFrameIsAReadError) {
  for (const auto& t : kTransports) {
    SCOPED_TRACE(t.name);
    FakeBroker broker(broker_options(t.tls));
    auto connection = Connection::open(broker.daemon_url(), trusting(test_ca()));
    ASSERT_TRUE(connection) << connection.error().detail;
    ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected));
    broker.drop();
    auto read = next_message(*connection);
    ASSERT_EQ(read.kind, Kind::Error);
    EXPECT_EQ(read.error, "connection reset without closing handshake");
    EXPECT_EQ(connection->read(10ms).kind, Kind::AlreadyClosed);
  }
}

TEST(Connection, AnswersPingsWhileWaitingForMessages) {
  FakeBroker broker;
  auto connection = Connection::open(broker.daemon_url());
  ASSERT_TRUE(connection) << connection.error().detail;
  ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected));
  broker.send_ping("beat");
  auto answered = [&] {
    return broker.wait_for([](const BrokerEvent& e) { return e.kind == BrokerEvent::Kind::DaemonPong; }, 0ms).event;
  };
  const auto deadline = std::chrono::steady_clock::now() + test::kBrokerWait;
  std::optional<BrokerEvent> pong;
  while (!(pong = answered()) && std::chrono::steady_clock::now() < deadline)
    ASSERT_EQ(connection->read(10ms).kind, Kind::Timeout);
  ASSERT_TRUE(pong) << "no pong";
  EXPECT_EQ(pong->text, "beat");
}

// A read that would wait an hour returns once another thread wakes it (the test times out
// otherwise), and the pending read still delivers the next message.
TEST(Connection, WakerEndsAReadsWaitFromAnotherThread) {
  FakeBroker broker;
  auto connection = Connection::open(broker.daemon_url());
  ASSERT_TRUE(connection) << connection.error().detail;
  ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected));
  Waker waker = connection->waker();
  std::thread worker([waker] { waker.wake(); });
  EXPECT_EQ(connection->read(std::chrono::hours(1)).kind, Kind::Timeout);
  worker.join();

  broker.send_text("after the wake-up");
  auto read = next_message(*connection);
  ASSERT_EQ(read.kind, Kind::Text) << read.error;
  EXPECT_EQ(read.payload, "after the wake-up");

  std::optional<Waker> stale;
  {
    auto other = Connection::open(broker.daemon_url());
    ASSERT_TRUE(other) << other.error().detail;
    stale = other->waker();
  }
  stale->wake();  // its connection is gone: nothing happens
}

TEST(Connection, SmokeCloseSendsACloseFrameWithoutCode) {
  FakeBroker broker;
  auto connection = Connection::open(broker.daemon_url());
  ASSERT_TRUE(connection) << connection.error().detail;
  ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected));
  EXPECT_TRUE(connection->close());
  BrokerEvent closed;
  ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonClosed, &closed));
  EXPECT_EQ(closed.code, std::nullopt);
  EXPECT_EQ(closed.text, "");
  EXPECT_EQ(connection->read(10ms).kind, Kind::AlreadyClosed);
}

// The test broker relays between a user interface and the daemon, both sides being our client.
TEST(Connection, FakeBrokerRelaysBetweenUiAndDaemon) {
  FakeBroker broker;
  auto daemon = Connection::open(broker.daemon_url());
  ASSERT_TRUE(daemon) << daemon.error().detail;
  ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected));
  auto ui = Connection::open(broker.ui_url());
  ASSERT_TRUE(ui) << ui.error().detail;
  ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::UiConnected));

  ASSERT_TRUE(ui->send_text("request"));
  auto read = next_message(*daemon);
  ASSERT_EQ(read.kind, Kind::Text) << read.error;
  EXPECT_EQ(read.payload, "request");

  ASSERT_TRUE(daemon->send_text("reply"));
  read = next_message(*ui);
  ASSERT_EQ(read.kind, Kind::Text) << read.error;
  EXPECT_EQ(read.payload, "reply");
}

TEST(Connection, RefusedUpgradeIsAWebSocketError) {
  FakeBroker::Options options;
  options.credential = "the-right-one";
  FakeBroker broker(options);
  auto connection = Connection::open(broker.url() + "?kind=daemon&userId=user-1&machineId=machine-1&credential=wrong");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, BrokerError::Kind::WebSocket);
  EXPECT_EQ(connection.error().detail, "WebSocket upgrade at " + broker.url() + " refused: 401 Unauthorized");
  EXPECT_TRUE(wait_for(broker, BrokerEvent::Kind::Refused));
}

TEST(Connection, TlsVerifiesTheBrokerCertificate) {
  struct Case {
    std::string_view name, subject_alt_names, host;
    const TestCa* trust;  // null: the compiled-in roots
    std::string_view want_error;  // empty: connects
    std::string_view want_server_name;
  };
  const Case cases[] = {
      {"name", "DNS:localhost", "localhost", &test_ca(), "", "localhost"},
      {"address, no SNI", "IP:127.0.0.1", "127.0.0.1", &test_ca(), "", ""},
      {"unknown CA", "DNS:localhost", "localhost", &other_ca(),
       "certificate verify failed: unable to get local issuer certificate", ""},
      {"compiled-in roots do not know the test CA", "DNS:localhost", "localhost", nullptr,
       "certificate verify failed: unable to get local issuer certificate", ""},
      {"certificate for another name", "DNS:other.example", "localhost", &test_ca(),
       "certificate verify failed: hostname mismatch", ""},
      {"certificate for localhost, URL with 127.0.0.1", "DNS:localhost", "127.0.0.1", &test_ca(),
       "certificate verify failed: IP address mismatch", ""},
      {"certificate for 127.0.0.1, URL with localhost", "IP:127.0.0.1", "localhost", &test_ca(),
       "certificate verify failed: hostname mismatch", ""},
      {"partial wildcard", "DNS:local*", "localhost", &test_ca(),
       "certificate verify failed: hostname mismatch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker(broker_options(true, c.subject_alt_names));
    auto connection = Connection::open(broker.daemon_url("/production/", c.host),
                                       c.trust ? trusting(*c.trust) : ConnectOptions{});
    if (c.want_error.empty()) {
      ASSERT_TRUE(connection) << connection.error().detail;
      BrokerEvent connected;
      ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected, &connected));
      EXPECT_EQ(connected.server_name, c.want_server_name);
      continue;
    }
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind, BrokerError::Kind::WebSocket);
    EXPECT_NE(connection.error().detail.find(c.want_error), std::string::npos)
        << connection.error().detail;
    EXPECT_FALSE(saw(broker, BrokerEvent::Kind::DaemonConnected));
  }
}

TEST(Connection, FollowsThreeRedirectsAndNotAFourth) {
  for (int redirects : {3, 4}) {
    SCOPED_TRACE(redirects);
    FakeBroker::Options options;
    options.redirects = redirects;
    FakeBroker broker(options);
    auto connection = Connection::open(broker.daemon_url());
    for (int hop = 1; hop <= redirects; ++hop) {
      BrokerEvent redirected;
      ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::Redirected, &redirected));
      EXPECT_EQ(redirected.text.rfind("/hop/" + std::to_string(hop) + "?kind=daemon&", 0), 0u);
    }
    if (redirects == 3) {
      ASSERT_TRUE(connection) << connection.error().detail;
      BrokerEvent connected;
      ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected, &connected));
      EXPECT_EQ(connected.text.rfind("/hop/3?kind=daemon&userId=user-1&", 0), 0u);
    } else {
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error().detail,
                "too many redirects: more than 3, the last from ws://127.0.0.1:" +
                    std::to_string(broker.port()) + "/hop/3");
      EXPECT_FALSE(saw(broker, BrokerEvent::Kind::DaemonConnected));
    }
  }
}

TEST(Connection, FollowsARedirectFromWsToWss) {
  FakeBroker secure(broker_options(true));
  FakeBroker::Options options;
  options.redirects = 1;
  options.redirect_location = secure.daemon_url();
  FakeBroker plain(options);
  auto connection = Connection::open(plain.daemon_url(), trusting(test_ca()));
  ASSERT_TRUE(connection) << connection.error().detail;
  EXPECT_TRUE(wait_for(secure, BrokerEvent::Kind::DaemonConnected));
}

TEST(Connection, RefusesARedirectFromWssToWs) {
  FakeBroker plain;
  auto options = broker_options(true);
  options.redirects = 1;
  options.redirect_location = plain.daemon_url();
  FakeBroker secure(options);
  auto connection = Connection::open(secure.daemon_url(), trusting(test_ca()));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, BrokerError::Kind::WebSocket);
  EXPECT_EQ(connection.error().detail,
            "refused a redirect from " + secure.url() + " to " + plain.url() +
                ": it would send the credential without TLS");
  EXPECT_TRUE(plain.events().empty());
}

TEST(Connection, ConnectionAttemptIsBounded) {
  SilentListener silent;
  ASSERT_TRUE(silent.listening);
  for (std::string_view scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto options = trusting(test_ca());
    options.connect_timeout = 200ms;
    const std::string base = std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port) + "/production/";
    auto connection = Connection::open(base + "?kind=daemon&credential=c", options);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind, BrokerError::Kind::WebSocket);
    EXPECT_EQ(connection.error().detail, "connecting to " + base + " timed out after 200 ms");
  }
}

TEST(Connection, SendToABrokerThatStoppedReadingFails) {
  FakeBroker::Options options;
  options.read_daemon = false;
  FakeBroker broker(options);
  ConnectOptions connect;
  connect.send_stall_timeout = 300ms;
  auto connection = Connection::open(broker.daemon_url(), connect);
  ASSERT_TRUE(connection) << connection.error().detail;
  ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected));
  // Far more than the socket buffers on both ends hold.
  const std::string big(64 << 20, 'x');
  auto sent = connection->send_text(big);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().detail, "send: the broker took nothing for 300 ms");
  EXPECT_EQ(connection->read(10ms).kind, Kind::AlreadyClosed);
}

TEST(Connection, KeepaliveProbesADeadLink) {
  FakeBroker broker;
  auto connection = Connection::open(broker.daemon_url());
  ASSERT_TRUE(connection) << connection.error().detail;
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(connection->native_handle(), level, name, &value, &size), 0);
    return value;
  };
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(IPPROTO_TCP, platform::tcp_keepalive_idle_option()), 60);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

// One unmasked text frame, as a server sends it.
std::string text_frame(std::string_view payload) {
  std::string frame(1, '\x81');
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    frame += '\x7e';
    for (int shift : {8, 0}) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  } else {
    frame += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  return frame.append(payload);
}

TEST(Connection, MessageArrivingInPiecesSurvivesShortReads) {
  for (const auto& t : kTransports) {
    SCOPED_TRACE(t.name);
    FakeBroker broker(broker_options(t.tls));
    auto connection = Connection::open(broker.daemon_url(), trusting(test_ca()));
    ASSERT_TRUE(connection) << connection.error().detail;
    ASSERT_TRUE(wait_for(broker, BrokerEvent::Kind::DaemonConnected));

    std::string payload;
    for (int i = 0; payload.size() < 200'000; ++i) payload += std::to_string(i) + ",";
    const std::string frame = text_frame(payload);
    // Split inside the header, then inside the payload.
    const std::size_t cuts[] = {1, 4, 1000, 50'000, 120'000, frame.size()};
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      broker.send_raw(frame.substr(from, cut - from));
      ASSERT_TRUE(wait_for(broker, "raw piece written",
                           [](const BrokerEvent& e) { return e.kind == BrokerEvent::Kind::Done && e.text == "raw"; }));
      from = cut;
      if (cut == frame.size()) break;
      for (int i = 0; i < 3; ++i) ASSERT_EQ(connection->read(10ms).kind, Kind::Timeout);
    }
    auto read = next_message(*connection);
    ASSERT_EQ(read.kind, Kind::Text) << read.error;
    EXPECT_EQ(read.payload, payload);
  }
}

TEST(Connection, NoErrorTextCarriesTheCredential) {
  const std::string secret = "S3CRET-9c41e07a";
  FakeBroker::Options options;
  options.credential = secret;
  FakeBroker plain(options);
  FakeBroker::Options tls_options = options;
  tls_options.tls = test_ca().issue("IP:127.0.0.1");
  FakeBroker secure(tls_options);
  FakeBroker::Options looping = options;
  looping.redirects = 10;
  FakeBroker redirecting(looping);
  FakeBroker::Options downgrading = tls_options;
  downgrading.redirects = 1;
  downgrading.redirect_location = plain.daemon_url();
  FakeBroker downgrade(downgrading);
  ClosedPort closed;
  SilentListener silent;
  auto query = "?kind=daemon&userId=user-1&machineId=machine-1&credential=" + secret;

  struct Case {
    std::string_view name;
    std::string url;
    ConnectOptions options;
  };
  auto quick = trusting(test_ca());
  quick.connect_timeout = 100ms;
  const Case cases[] = {
      {"refused connection", "ws://127.0.0.1:" + std::to_string(closed.port) + "/p" + query, {}},
      {"timeout", "ws://127.0.0.1:" + std::to_string(silent.port) + "/p" + query, quick},
      {"not URL text", plain.url() + query + " x", {}},
      {"unsupported scheme", "http://127.0.0.1/" + query, {}},
      {"refused upgrade", plain.url() + "?kind=daemon&userId=nobody&machineId=m&credential=" + secret, {}},
      {"unknown CA", secure.url() + query, trusting(other_ca())},
      {"too many redirects", redirecting.url() + query, {}},
      {"redirect from wss to ws", downgrade.url() + query, trusting(test_ca())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Connection::open(c.url, c.options);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().detail.find(secret), std::string::npos) << connection.error().detail;
    EXPECT_EQ(connection.error().detail.find('?'), std::string::npos) << connection.error().detail;
  }
}

TEST(TrustRoots, EveryCompiledInRootParses) {
  auto roots = mozilla_trust_roots();
  ASSERT_FALSE(roots.empty());
  for (std::string_view pem : roots) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EXPECT_NE(cert, nullptr) << pem.substr(0, 120);
    X509_free(cert);
    BIO_free(bio);
  }
}

}  // namespace
}  // namespace nolva::uplink::detail
