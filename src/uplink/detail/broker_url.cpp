#include "uplink/detail/broker_url.hpp"

#include <ostream>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace nolva::uplink::detail {

namespace {

template <class View>
std::string text_of(const View& view) {
  return std::string(view.data(), view.size());
}

BrokerError url_error(std::string text) {
  return BrokerError{BrokerError::Kind::WebSocket, {}, std::move(text)};
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string redact_url_text(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  std::string out(text);
  auto scheme_end = out.find("://");
  std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto authority_end = out.find('/', authority);
  auto at = out.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
  if (at != std::string::npos && at >= authority) out.erase(authority, at + 1 - authority);
  return out;
}

Result<BrokerUrl, BrokerError> BrokerUrl::parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    std::string shown = redact_url_text(text);
    if (text.find_first_of("?#") != std::string_view::npos) shown += " (query not shown)";
    return url_error("invalid broker URL " + shown);
  }
  const boost::urls::url_view& u = *parsed;
  auto scheme = u.scheme_id();
  if (scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss)
    return url_error("unsupported scheme `" + text_of(u.scheme()) + "` in broker URL " +
                     redact_url_text(text) + "; use ws:// or wss://");
  if (!u.has_authority() || u.encoded_host().empty())
    return url_error("broker URL " + redact_url_text(text) + " has no host");
  // Boost.URL takes what follows a malformed port ("ws://b:80x") as a path without its
  // leading "/"; after an authority a path must start with one.
  bool path_after_authority = u.encoded_path().empty() || u.encoded_path().starts_with('/');
  if (u.has_port() && (!path_after_authority || (!u.port().empty() && !valid_port(u.port()))))
    return url_error("broker URL " + redact_url_text(text) + " has an invalid port");
  if (!path_after_authority) return url_error("invalid broker URL " + redact_url_text(text));
  // A fragment is never sent (RFC 6455 forbids one in a WebSocket URL). After a base URL
  // with one, the authentication query lands inside it: the broker would get no credential,
  // and scrub() would have no query to find it by.
  if (u.has_fragment())
    return url_error("broker URL " + redact_url_text(text) +
                     " has a fragment (#...), which a WebSocket URL cannot carry");

  BrokerUrl url;
  url.secure_ = scheme == boost::urls::scheme::wss;
  url.host_ = u.host_address();
  url.port_ = u.has_port() && !u.port().empty() ? text_of(u.port())
                                                 : std::string(url.secure_ ? "443" : "80");
  url.host_header_ = text_of(u.encoded_host_and_port());
  if (!url.host_header_.empty() && url.host_header_.back() == ':') url.host_header_.pop_back();
  std::string path = text_of(u.encoded_path());
  if (path.empty()) path = "/";
  url.target_ = path;
  if (u.has_query()) {
    url.query_ = text_of(u.encoded_query());
    url.target_ += '?';
    url.target_ += url.query_;
    for (auto param : u.encoded_params())
      if (param.key == "credential" && param.has_value) url.credential_ = text_of(param.value);
  }
  url.redacted_ = std::string(url.secure_ ? "wss://" : "ws://") + url.host_header_ + path;
  url.text_ = text;
  return url;
}

Result<BrokerUrl, BrokerError> BrokerUrl::resolve(std::string_view location) const {
  auto reference = boost::urls::parse_uri_reference(location);
  auto base = boost::urls::parse_uri(text_);
  boost::urls::url target;
  if (!reference || !base || !boost::urls::resolve(*base, *reference, target))
    return url_error("redirect from " + redacted_ + " to an invalid location " +
                     redact_url_text(location));
  // A Location may name a fragment; it means nothing to the request that follows.
  target.remove_fragment();
  return parse(target.buffer());
}

std::string BrokerUrl::scrub(std::string text) const {
  replace_all(text, query_, "<redacted>");
  replace_all(text, credential_, "<redacted>");
  return text;
}

std::ostream& operator<<(std::ostream& out, const BrokerUrl& url) { return out << url.redacted(); }

}  // namespace nolva::uplink::detail
