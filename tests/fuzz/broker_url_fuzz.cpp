// Any base URL, credentials and redirect Location. The credential rides in the connection
// URL's query; no text the daemon can print about that URL or its redirects (the redacted
// form, host, port, Host header, every error) may ever contain it, and scrub() removes it
// from any text a library hands back, even one that echoes the whole URL.
// Input: fields separated by line feeds: base, user id, machine id, credential, Location,
// then a free text for scrub().
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "uplink/uplink.hpp"
#include "uplink/detail/broker_url.hpp"

namespace {

using namespace nolva::uplink;
using detail::BrokerUrl;

struct Fuzz {
  std::string_view credential;

  void clean(std::string_view text) const {
    if (text.find(credential) != std::string_view::npos) std::abort();
  }
  // message() only puts "broker websocket failed: " in front of the detail.
  void clean(const BrokerError& error) const { clean(error.detail); }
  void clean(const BrokerUrl& url) const {
    clean(url.redacted());
    clean(url.host());
    clean(url.port());
    clean(url.host_header());
    std::ostringstream printed;
    printed << url;
    clean(printed.str());
    if (!url.redacted().starts_with(url.secure() ? "wss://" : "ws://")) std::abort();
  }
};

std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view input, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto lf = input.find('\n');
    if (lf == std::string_view::npos) break;
    out.push_back(input.substr(0, lf));
    input.remove_prefix(lf + 1);
  }
  out.push_back(input);
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = fields(std::string_view(reinterpret_cast<const char*>(data), size), 6);
  std::string_view base = f[0], user = f[1], machine = f[2], location = f[4], free_text = f[5];
  // The prefix keeps the credential out of the fixed words of every message ("unsupported",
  // "443", ...). A base URL or a Location that holds the prefix, even percent-encoded, is
  // shown as any other part of them, and what follows it in a message (" (query not
  // shown)", the default path "/") may continue it into the credential: skip those.
  constexpr std::string_view prefix = "Zx9q";
  std::string secret = std::string(prefix) + std::string(f[3]);
  std::string_view credential = secret;
  for (std::string_view given : {base, location})
    if (given.find(prefix) != std::string_view::npos ||
        percent_decoded(given).find(prefix) != std::string::npos)
      return 0;
  Fuzz fuzz{credential};

  // The chosen URL is the given text without Unicode white space at its ends.
  std::string chosen = choose_broker_url(std::string(base), {});
  if (chosen != default_broker_url() && base.find(chosen) == std::string_view::npos) std::abort();

  nolva::config::Credentials credentials{std::string(machine), std::string(user), std::nullopt,
                                         std::string(credential)};
  auto text = authenticated_daemon_url(chosen, credentials);
  if (!text || !text->ends_with(credential)) std::abort();

  auto url = BrokerUrl::parse(*text);
  if (!url) {
    fuzz.clean(url.error());
    return 0;
  }
  fuzz.clean(*url);
  std::string echoed = std::string(free_text) + *text + std::string(free_text) +
                       std::string(credential) + url->target();
  // The credential goes in raw, so one holding "&" reaches the broker (and scrub()) cut into
  // parameters: scrub() can only promise to remove what the query holds as `credential`.
  if (credential.find('&') == std::string_view::npos) fuzz.clean(url->scrub(echoed));

  // A redirect: whatever the broker names, what is printed about it stays clean too.
  auto next = url->resolve(location);
  if (!next) {
    fuzz.clean(next.error());
    return 0;
  }
  fuzz.clean(*next);
  // A redirect that keeps the query keeps the credential; the next URL's scrub() knows it.
  fuzz.clean(next->scrub(next->target()));
  return 0;
}
