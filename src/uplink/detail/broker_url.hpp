#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "uplink/uplink.hpp"
#include "platform/result.hpp"

namespace nolva::uplink::detail {

/// A ws:// or wss:// URL whose query carries the daemon's credential. Everything that prints
/// it (redacted(), operator<<) drops the user information, the query and the fragment, so no
/// error text or log line built from it can carry a secret.
class BrokerUrl {
 public:
  /// The error text names the URL without its query. A URL with a fragment is refused.
  static Result<BrokerUrl, BrokerError> parse(std::string_view text);

  /// The URL a redirect's `Location` names, resolved against this one, without a fragment.
  Result<BrokerUrl, BrokerError> resolve(std::string_view location) const;

  bool secure() const { return secure_; }
  /// The host to resolve and to verify: a name or an IP address, without brackets.
  const std::string& host() const { return host_; }
  /// The port written in the URL, else the scheme's.
  const std::string& port() const { return port_; }
  /// The Host header: host and port as written.
  const std::string& host_header() const { return host_header_; }
  /// Path and query for the request line. Holds the credential: never print it.
  const std::string& target() const { return target_; }
  /// "scheme://host[:port]/path": safe to print.
  const std::string& redacted() const { return redacted_; }

  /// `text` with every occurrence of the URL's query and of its `credential` value replaced,
  /// a last guard for texts that come from libraries.
  std::string scrub(std::string text) const;

 private:
  bool secure_ = false;
  std::string host_, port_, host_header_, target_, redacted_;
  std::string query_, credential_;
  std::string text_;  // whole, for resolving redirects only
};

std::ostream& operator<<(std::ostream& out, const BrokerUrl& url);

/// The printable part of a URL text that may not parse: up to its first "?" or "#", without
/// user information.
std::string redact_url_text(std::string_view text);

}  // namespace nolva::uplink::detail
