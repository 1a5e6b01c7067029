#include "platform/escape.hpp"

#include <cstdint>
#include <cstring>

#include "platform/detail/utf8_sequence.hpp"

namespace nolva::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_hex_byte(std::string& out, std::string_view prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// The backslash escapes every quoting dialect shares; false for any other byte.
bool append_shared_escape(std::string& out, char ch) {
  switch (ch) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t has_zero_byte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// True when none of the 8 bytes needs attention in a JSON string: all ASCII, no control
// character, no `"` and no `\`. Lets long plain runs (file contents, diffs) be copied eight
// bytes at a time.
inline bool plain_word(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
  std::uint64_t quote = has_zero_byte(x ^ (kOnes * '"'));
  std::uint64_t backslash = has_zero_byte(x ^ (kOnes * '\\'));
  return ((x & kHighs) | below_space | quote | backslash) == 0;
}

inline bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void append_log_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!is_control(c)) {
      out += ch;
      continue;
    }
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: append_hex_byte(out, "\\x", c);
    }
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (append_shared_escape(out, ch)) continue;
    if (c == 0) {
      out += "\\0";
    } else if (is_control(c)) {
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xf];
      out += '}';
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

void append_clipped(std::string& out, std::string_view text, std::size_t max_bytes) {
  bool cut = text.size() > max_bytes;
  if (cut) {
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
    text = text.substr(0, n);
  }
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (append_shared_escape(out, ch)) continue;
    if (is_control(c)) append_hex_byte(out, "\\u00", c);
    else out += ch;
  }
  if (cut) out += "...";
}

std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (static_cast<unsigned char>(c) < 0x20) out += ' ';
    else out += c;
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    const unsigned char* run = p;
    while (end - p >= 8 && plain_word(p)) p += 8;
    while (p < end && plain_byte(*p)) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;

    unsigned char c = *p;
    if (c >= 0x80) {
      auto seq = detail::utf8_sequence(p, end);
      if (seq.valid) {
        out.append(reinterpret_cast<const char*>(p), seq.valid);
        p += seq.valid;
      } else {
        out.append(kReplacement);
        p += seq.bad;
      }
      continue;
    }
    ++p;
    if (append_shared_escape(out, static_cast<char>(c))) continue;
    if (c == '\b') out.append("\\b");
    else if (c == '\f') out.append("\\f");
    else append_hex_byte(out, "\\u00", c);
  }
  out.push_back('"');
}

}  // namespace nolva::platform
