#include "broker/detail/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace nolva::broker::detail {
namespace {

namespace ip = boost::asio::ip;
using Kind = ProxyHeaderError::Kind;

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2FixedBytes = 16;  // signature, version and command, family, length
// The shortest header of each form: nothing shorter can be asked for without reading past one.
constexpr std::size_t kShortestHeader = 15;  // "PROXY UNKNOWN\r\n"
constexpr std::size_t kShortestTcp4 = 32;    // "PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n"
constexpr std::size_t kShortestTcp6 = 22;    // "PROXY TCP6 :: :: 0 0\r\n"

bool begins_as(std::string_view received, std::string_view form) {
  std::size_t n = std::min(received.size(), form.size());
  return received.substr(0, n) == form.substr(0, n);
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    auto space = text.find(' ');
    words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return words;
    text = text.substr(space + 1);
  }
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.size() > 5 || ec != std::errc{} || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<ip::address> address_of(std::string_view text, bool v6) {
  boost::system::error_code ec;
  std::string copy(text);
  if (v6) {
    if (copy.find('%') != std::string::npos) return std::nullopt;  // a scope means nothing from afar
    auto address = ip::make_address_v6(copy, ec);
    if (ec) return std::nullopt;
    return ip::address(address);
  }
  auto address = ip::make_address_v4(copy, ec);
  if (ec) return std::nullopt;
  return ip::address(address);
}

// "PROXY TCP4 192.0.2.1 198.51.100.2 51234 443" (its CRLF taken off).
ProxyParse parse_v1_line(std::string_view line, std::size_t length) {
  std::string_view rest = line.substr(kV1Prefix.size());
  if (rest == "UNKNOWN" || rest.starts_with("UNKNOWN ")) return ProxyHeader{length, std::nullopt};
  auto words = split_spaces(rest);
  if (words.size() != 5 || (words[0] != "TCP4" && words[0] != "TCP6")) return ProxyHeaderError{Kind::Malformed};
  bool v6 = words[0] == "TCP6";
  auto source = address_of(words[1], v6);
  auto destination = address_of(words[2], v6);
  auto source_port = port_of(words[3]);
  auto destination_port = port_of(words[4]);
  if (!source || !destination || !source_port || !destination_port) return ProxyHeaderError{Kind::BadAddress};
  return ProxyHeader{length, ip::tcp::endpoint(*source, *source_port)};
}

ProxyParse parse_v1(std::string_view received) {
  for (std::size_t i = 0; i < received.size() && i < kProxyV1MaxBytes; ++i) {
    unsigned char c = static_cast<unsigned char>(received[i]);
    if (c == '\r') {
      if (i + 1 == kProxyV1MaxBytes) return ProxyHeaderError{Kind::TooLong};
      if (i + 1 == received.size()) return ProxyNeedMore{1};
      if (received[i + 1] != '\n') return ProxyHeaderError{Kind::Malformed};
      return parse_v1_line(received.substr(0, i), i + 2);
    }
    if (c < 0x20 || c > 0x7e) return ProxyHeaderError{Kind::Malformed};
  }
  if (received.size() >= kProxyV1MaxBytes) return ProxyHeaderError{Kind::TooLong};
  // No CR yet: the header ends two bytes from here at the soonest, and no sooner than the
  // shortest header of the protocol named so far.
  std::size_t shortest = received.starts_with("PROXY TCP4 ")   ? kShortestTcp4
                         : received.starts_with("PROXY TCP6 ") ? kShortestTcp6
                                                               : kShortestHeader;
  std::size_t want = std::max(shortest, received.size() + 2);
  return ProxyNeedMore{std::min(want, kProxyV1MaxBytes) - received.size()};
}

ProxyParse parse_v2(std::string_view received) {
  if (received.size() < kV2FixedBytes) return ProxyNeedMore{kV2FixedBytes - received.size()};
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received[i]); };
  if ((byte(12) >> 4) != 2) return ProxyHeaderError{Kind::BadVersion};
  unsigned command = byte(12) & 0x0f;
  if (command > 1) return ProxyHeaderError{Kind::BadCommand};
  unsigned family = byte(13) >> 4;
  unsigned transport = byte(13) & 0x0f;
  if (family > 3 || transport > 2) return ProxyHeaderError{Kind::BadFamily};
  std::size_t length = kV2FixedBytes + ((std::size_t{byte(14)} << 8) | byte(15));
  if (received.size() < length) return ProxyNeedMore{length - received.size()};
  constexpr unsigned kLocal = 0, kInet = 1, kInet6 = 2, kStream = 1;
  // LOCAL is the balancer's own connection (its health check); UNSPEC, UNIX and datagrams name
  // no TCP client: the socket's address stands for all of them.
  if (command == kLocal || transport != kStream || (family != kInet && family != kInet6))
    return ProxyHeader{length, std::nullopt};
  auto port_at = [&](std::size_t i) { return static_cast<std::uint16_t>((byte(i) << 8) | byte(i + 1)); };
  if (family == kInet) {
    if (length < kV2FixedBytes + 12) return ProxyHeaderError{Kind::ShortAddresses};
    ip::address_v4::bytes_type bytes;
    std::copy_n(received.begin() + kV2FixedBytes, bytes.size(), bytes.begin());
    return ProxyHeader{length, ip::tcp::endpoint(ip::address_v4(bytes), port_at(kV2FixedBytes + 8))};
  }
  if (length < kV2FixedBytes + 36) return ProxyHeaderError{Kind::ShortAddresses};
  ip::address_v6::bytes_type bytes;
  std::copy_n(received.begin() + kV2FixedBytes, bytes.size(), bytes.begin());
  return ProxyHeader{length, ip::tcp::endpoint(ip::address_v6(bytes), port_at(kV2FixedBytes + 32))};
}

}  // namespace

std::string ProxyHeaderError::message() const {
  switch (kind) {
    case Kind::Missing:
      return "no PROXY protocol header";
    case Kind::TooLong:
      return "PROXY protocol header without CRLF in its first 107 bytes";
    case Kind::Malformed:
      return "malformed PROXY protocol header";
    case Kind::BadAddress:
      return "bad address or port in the PROXY protocol header";
    case Kind::BadVersion:
      return "unsupported PROXY protocol version";
    case Kind::BadCommand:
      return "unknown PROXY protocol command";
    case Kind::BadFamily:
      return "unknown PROXY protocol address family or transport";
    case Kind::ShortAddresses:
      return "PROXY protocol header too short for its addresses";
  }
  return "bad PROXY protocol header";
}

ProxyParse parse_proxy_header(std::string_view received) {
  if (received.size() >= kV1Prefix.size() && received.starts_with(kV1Prefix)) return parse_v1(received);
  if (received.size() >= kV2Signature.size() && received.starts_with(kV2Signature)) return parse_v2(received);
  if (!begins_as(received, kV1Prefix) && !begins_as(received, kV2Signature)) return ProxyHeaderError{Kind::Missing};
  // A beginning that could still be either: the shortest header of both.
  return ProxyNeedMore{kShortestHeader - received.size()};
}

}  // namespace nolva::broker::detail
