// The header a load balancer writes before its client's bytes: both versions, both address
// families, the balancer's own connections, every refusal, and reads that never take a byte of
// the client's stream.
#include "broker/detail/proxy_header.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace nolva::broker::detail {
namespace {

namespace ip = boost::asio::ip;
using Kind = ProxyHeaderError::Kind;

std::string describe(const ProxyParse& parse) {
  if (auto* more = std::get_if<ProxyNeedMore>(&parse)) return "need " + std::to_string(more->bytes) + " more";
  if (auto* error = std::get_if<ProxyHeaderError>(&parse)) return "refused: " + error->message();
  const auto& header = std::get<ProxyHeader>(parse);
  std::string source = "none";
  if (header.source) source = header.source->address().to_string() + " port " + std::to_string(header.source->port());
  return "header of " + std::to_string(header.length) + " bytes, source " + source;
}

// A version 2 header: signature, version and command, family and transport, then `body` with
// its length.
std::string v2(std::uint8_t version_command, std::uint8_t family, std::string_view body) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(version_command);
  header += static_cast<char>(family);
  header += static_cast<char>(body.size() >> 8);
  header += static_cast<char>(body.size() & 0xff);
  header += body;
  return header;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// 203.0.113.7:51234 to 10.0.0.1:443, then IPv6 2001:db8::7:51234 to 2001:db8::1:443.
const std::string kInet = bytes({203, 0, 113, 7, 10, 0, 0, 1, 0xc8, 0x22, 0x01, 0xbb});
const std::string kInet6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                                  0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xc8, 0x22, 0x01, 0xbb});
// A TLV as AWS's balancers add one (type 0xEA, the endpoint's id).
const std::string kTlv = bytes({0xea, 0x00, 0x05, 0x01, 'v', 'p', 'c', 'e'});

ProxyHeader from(std::size_t length, std::string_view address, std::uint16_t port) {
  return ProxyHeader{length, ip::tcp::endpoint(ip::make_address(address), port)};
}

struct Complete {
  std::string_view name;
  std::string header;
  std::optional<std::string_view> address;  // none: the socket's address stands
  std::uint16_t port = 51234;
};

const std::vector<Complete>& complete_headers() {
  static const std::vector<Complete> cases = {
      {"v1 TCP4", "PROXY TCP4 203.0.113.7 10.0.0.1 51234 443\r\n", "203.0.113.7"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 51234 443\r\n", "2001:db8::7"},
      {"v1 TCP6, longest possible",
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", std::nullopt},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN 203.0.113.7 10.0.0.1 51234 443\r\n", std::nullopt},
      {"v2 PROXY over IPv4", v2(0x21, 0x11, kInet), "203.0.113.7"},
      {"v2 PROXY over IPv6", v2(0x21, 0x21, kInet6), "2001:db8::7"},
      {"v2 PROXY with a TLV after the addresses", v2(0x21, 0x11, kInet + kTlv), "203.0.113.7"},
      {"v2 LOCAL, the balancer's health check", v2(0x20, 0x00, ""), std::nullopt},
      {"v2 LOCAL carrying addresses", v2(0x20, 0x11, kInet), std::nullopt},
      {"v2 PROXY of an unspecified family", v2(0x21, 0x00, ""), std::nullopt},
      {"v2 PROXY of a UNIX socket", v2(0x21, 0x31, std::string(216, 'x')), std::nullopt},
      {"v2 PROXY of a datagram", v2(0x21, 0x12, kInet), std::nullopt},
  };
  return cases;
}

ProxyHeader expected(const Complete& c) {
  if (!c.address) return ProxyHeader{c.header.size(), std::nullopt};
  return from(c.header.size(), *c.address, c.port);
}

TEST(ProxyHeader, ReadsEachFormOfHeaderAndNothingPastIt) {
  const std::string client = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : complete_headers()) {
    SCOPED_TRACE(c.name);
    ProxyParse got = parse_proxy_header(c.header + client);
    EXPECT_EQ(got, ProxyParse(expected(c))) << describe(got);
  }
}

// However the header arrives, reading as many bytes as asked at each step ends exactly at its
// last byte; every shorter beginning asks for more rather than deciding.
TEST(ProxyHeader, ArrivingInPiecesItIsReadExactly) {
  const std::string client = "\x16\x03\x01 a TLS hello follows";
  for (const auto& c : complete_headers()) {
    SCOPED_TRACE(c.name);
    std::string stream = c.header + client;
    std::string received;
    ProxyParse got = parse_proxy_header(received);
    while (auto* more = std::get_if<ProxyNeedMore>(&got)) {
      ASSERT_GT(more->bytes, 0u);
      ASSERT_LE(received.size() + more->bytes, c.header.size()) << "asked past the header at " << received.size();
      received += stream.substr(received.size(), more->bytes);
      got = parse_proxy_header(received);
    }
    EXPECT_EQ(got, ProxyParse(expected(c))) << describe(got);
    for (std::size_t n = 0; n < c.header.size(); ++n) {
      ProxyParse part = parse_proxy_header(std::string_view(c.header).substr(0, n));
      ASSERT_TRUE(std::holds_alternative<ProxyNeedMore>(part)) << n << " bytes: " << describe(part);
    }
  }
}

TEST(ProxyHeader, AsksForNoMoreThanTheShortestHeaderCouldStillTake) {
  struct Case {
    std::string_view name;
    std::string received;
    std::size_t more;
  };
  const Case cases[] = {
      {"nothing yet", "", 15},
      {"a beginning of either version", "\r\n", 13},
      {"the v1 word", "PROXY ", 9},
      {"a TCP4 line under way", "PROXY TCP4 203.0", 16},
      {"a TCP6 line under way", "PROXY TCP6 ::", 9},
      {"a line past its shortest", "PROXY TCP4 203.0.113.7 10.0.0.1 5", 2},
      {"a CR awaiting its LF", "PROXY UNKNOWN\r", 1},
      {"the v2 signature", v2(0x21, 0x11, kInet).substr(0, 12), 4},
      {"the v2 fixed part", v2(0x21, 0x11, kInet).substr(0, 16), 12},
      {"v2 addresses under way", v2(0x21, 0x21, kInet6).substr(0, 20), 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyParse got = parse_proxy_header(c.received);
    EXPECT_EQ(got, ProxyParse(ProxyNeedMore{c.more})) << describe(got);
  }
}

TEST(ProxyHeader, RefusesWhatIsNotAHeader) {
  struct Case {
    std::string_view name;
    std::string received;
    Kind kind;
    std::string_view message;
  };
  const std::string v1_too_long = "PROXY UNKNOWN " + std::string(93, 'a') + "\r\n";  // 109 bytes
  const Case cases[] = {
      {"an HTTP request", "GET / HTTP/1.1\r\n", Kind::Missing, "no PROXY protocol header"},
      {"a TLS hello", "\x16\x03\x01\x02\x00\x01", Kind::Missing, "no PROXY protocol header"},
      {"lower case", "proxy TCP4 ", Kind::Missing, "no PROXY protocol header"},
      {"a signature off by its last byte", std::string("\r\n\r\n\0\r\nQUIT\r", 12), Kind::Missing,
       "no PROXY protocol header"},
      {"v1 ended by LF alone", "PROXY TCP4 203.0.113.7 10.0.0.1 51234 443\n", Kind::Malformed,
       "malformed PROXY protocol header"},
      {"v1 CR without LF", "PROXY UNKNOWN\rX", Kind::Malformed, "malformed PROXY protocol header"},
      {"v1 control byte", std::string("PROXY TCP4 203.0.113.7\0", 23), Kind::Malformed,
       "malformed PROXY protocol header"},
      {"v1 protocol unknown", "PROXY TCP5 203.0.113.7 10.0.0.1 51234 443\r\n", Kind::Malformed,
       "malformed PROXY protocol header"},
      {"v1 a port missing", "PROXY TCP4 203.0.113.7 10.0.0.1 51234\r\n", Kind::Malformed,
       "malformed PROXY protocol header"},
      {"v1 a word too many", "PROXY TCP4 203.0.113.7 10.0.0.1 51234 443 x\r\n", Kind::Malformed,
       "malformed PROXY protocol header"},
      {"v1 two spaces", "PROXY TCP4  203.0.113.7 10.0.0.1 51234 443\r\n", Kind::Malformed,
       "malformed PROXY protocol header"},
      {"v1 nothing after PROXY", "PROXY \r\n", Kind::Malformed, "malformed PROXY protocol header"},
      {"v1 TCP4 naming IPv6", "PROXY TCP4 2001:db8::7 10.0.0.1 51234 443\r\n", Kind::BadAddress,
       "bad address or port in the PROXY protocol header"},
      {"v1 TCP6 naming IPv4", "PROXY TCP6 203.0.113.7 2001:db8::1 51234 443\r\n", Kind::BadAddress,
       "bad address or port in the PROXY protocol header"},
      {"v1 IPv4 out of range", "PROXY TCP4 203.0.113.300 10.0.0.1 51234 443\r\n", Kind::BadAddress,
       "bad address or port in the PROXY protocol header"},
      {"v1 a host name", "PROXY TCP4 client.example 10.0.0.1 51234 443\r\n", Kind::BadAddress,
       "bad address or port in the PROXY protocol header"},
      {"v1 bad destination", "PROXY TCP4 203.0.113.7 10.0.0 51234 443\r\n", Kind::BadAddress,
       "bad address or port in the PROXY protocol header"},
      {"v1 IPv6 with a scope", "PROXY TCP6 fe80::7%eth0 2001:db8::1 51234 443\r\n", Kind::BadAddress,
       "bad address or port in the PROXY protocol header"},
      {"v1 port past 65535", "PROXY TCP4 203.0.113.7 10.0.0.1 65536 443\r\n", Kind::BadAddress,
       "bad address or port in the PROXY protocol header"},
      {"v1 negative port", "PROXY TCP4 203.0.113.7 10.0.0.1 -1 443\r\n", Kind::BadAddress,
       "bad address or port in the PROXY protocol header"},
      {"v1 port with a sign", "PROXY TCP4 203.0.113.7 10.0.0.1 +80 443\r\n", Kind::BadAddress,
       "bad address or port in the PROXY protocol header"},
      {"v1 longer than 107 bytes", v1_too_long, Kind::TooLong,
       "PROXY protocol header without CRLF in its first 107 bytes"},
      {"v1 107 bytes without CRLF", "PROXY TCP4 " + std::string(96, '1'), Kind::TooLong,
       "PROXY protocol header without CRLF in its first 107 bytes"},
      {"v1 CR as its 107th byte", "PROXY UNKNOWN " + std::string(92, 'a') + "\r", Kind::TooLong,
       "PROXY protocol header without CRLF in its first 107 bytes"},
      {"v2 version 1", v2(0x11, 0x11, kInet), Kind::BadVersion, "unsupported PROXY protocol version"},
      {"v2 version 3", v2(0x31, 0x11, kInet), Kind::BadVersion, "unsupported PROXY protocol version"},
      {"v2 command 2", v2(0x22, 0x11, kInet), Kind::BadCommand, "unknown PROXY protocol command"},
      {"v2 family 4", v2(0x21, 0x41, kInet), Kind::BadFamily, "unknown PROXY protocol address family or transport"},
      {"v2 transport 3", v2(0x21, 0x13, kInet), Kind::BadFamily, "unknown PROXY protocol address family or transport"},
      {"v2 IPv4 in 8 bytes", v2(0x21, 0x11, kInet.substr(0, 8)), Kind::ShortAddresses,
       "PROXY protocol header too short for its addresses"},
      {"v2 IPv6 in IPv4's 12 bytes", v2(0x21, 0x21, kInet), Kind::ShortAddresses,
       "PROXY protocol header too short for its addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyParse got = parse_proxy_header(c.received);
    ASSERT_TRUE(std::holds_alternative<ProxyHeaderError>(got)) << describe(got);
    EXPECT_EQ(std::get<ProxyHeaderError>(got).kind, c.kind) << describe(got);
    EXPECT_EQ(std::get<ProxyHeaderError>(got).message(), c.message);
  }
}

}  // namespace
}  // namespace nolva::broker::detail
