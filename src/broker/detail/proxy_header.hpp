#pragma once

// The header a TCP load balancer writes before its client's bytes to name the client (HAProxy's
// PROXY protocol, text version 1 or binary version 2). Pure: the bytes received so far go in,
// out comes the header, its refusal, or how many more bytes to read. That count never reaches
// past the header, so the reader can take exactly the header off the socket and leave the
// client's stream untouched.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

namespace nolva::broker::detail {

/// A v1 header is at most this long, its CRLF included.
inline constexpr std::size_t kProxyV1MaxBytes = 107;

struct ProxyHeader {
  std::size_t length = 0;  // the header's bytes, to take off the stream
  // The client; none for a balancer's own connection (v2 LOCAL, v1 UNKNOWN, an address family
  // other than TCP over IPv4 or IPv6): the socket's address stands.
  std::optional<boost::asio::ip::tcp::endpoint> source;
  bool operator==(const ProxyHeader&) const = default;
};

struct ProxyHeaderError {
  enum class Kind {
    Missing,       // the stream does not begin with a header
    TooLong,       // a v1 header without CRLF in its 107 bytes
    Malformed,     // a v1 line not of the form "PROXY TCP4|TCP6 src dst sport dport"
    BadAddress,    // an address or port that is not one of the family named
    BadVersion,    // a v2 signature followed by another version
    BadCommand,    // a v2 command other than LOCAL or PROXY
    BadFamily,     // a v2 address family or transport not defined
    ShortAddresses,  // a v2 header too short for the addresses of its family
  };
  Kind kind;
  std::string message() const;
  bool operator==(const ProxyHeaderError&) const = default;
};

/// Read at least this many more bytes, and no more than this many, before asking again.
struct ProxyNeedMore {
  std::size_t bytes = 0;
  bool operator==(const ProxyNeedMore&) const = default;
};

using ProxyParse = std::variant<ProxyNeedMore, ProxyHeader, ProxyHeaderError>;

/// Reads the header at the start of `received` (bytes past it are not looked at).
ProxyParse parse_proxy_header(std::string_view received);

}  // namespace nolva::broker::detail
