
#include "uplink/uplink.hpp"

namespace nolva::uplink {

namespace {

// Unicode's White_Space property, the set a trim of user text is expected to remove.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Length of the UTF-8 sequence starting at `s[i]` and its code point; 0 when the bytes are
// not a well-formed sequence (they are then kept, never trimmed).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3f);
  }
  out = c;
  return n;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c = 0;
    std::size_t n = decode_at(s, begin, c);
    if (n == 0 || !is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4)
      --start;
    char32_t c = 0;
    if (decode_at(s, start, c) != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string_view default_broker_url() { return NOLVA_DEFAULT_BROKER_URL; }

std::string choose_broker_url(const std::optional<std::string>& override_url,
                              const config::Settings& settings) {
  std::string_view chosen = override_url     ? std::string_view(*override_url)
                            : settings.broker_url ? std::string_view(*settings.broker_url)
                                                  : default_broker_url();
  chosen = trim_unicode_space(chosen);
  return std::string(chosen.empty() ? default_broker_url() : chosen);
}

Result<std::string, BrokerError> authenticated_daemon_url(std::string_view base,
                                                          const config::Credentials& credentials) {
  if (!credentials.user_id) return BrokerError{BrokerError::Kind::MissingUserId, {}, {}};
  std::string url;
  url.reserve(base.size() + credentials.user_id->size() + credentials.machine_id.size() +
              credentials.credential.size() + 48);
  url += base;
  url += base.find('?') == std::string_view::npos ? '?' : '&';
  url += "kind=daemon&userId=";
  url += *credentials.user_id;
  url += "&machineId=";
  url += credentials.machine_id;
  url += "&credential=";
  url += credentials.credential;
  return url;
}

}  // namespace nolva::uplink
