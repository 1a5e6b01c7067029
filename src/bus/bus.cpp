#include "bus/bus.hpp"

#include "bus/detail/subjects.hpp"

namespace nolva::bus {

std::string BusError::message() const {
  switch (kind) {
    case Kind::Connect:
      return "cannot reach the bus: " + detail;
    case Kind::Bucket:
      return "bus bucket: " + detail;
    case Kind::Request:
      return "bus request failed: " + detail;
    case Kind::Closed:
      return detail.empty() ? std::string("the bus is closed") : "the bus is closed: " + detail;
  }
  return detail;
}

namespace {

bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string subject_token(std::string_view id) {
  // `=` alone is no escape (an escape is always `=` and two digits): the empty id cannot
  // collide with another.
  if (id.empty()) return "=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string token;
  token.reserve(id.size());
  for (char ch : id) {
    auto c = static_cast<unsigned char>(ch);
    if (plain(c)) {
      token += ch;
    } else {
      token += '=';
      token += kHex[c >> 4];
      token += kHex[c & 0xF];
    }
  }
  return token;
}

std::string key_token(std::string_view id) { return subject_token(id); }

namespace detail {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Calls `each(token, last)` for every token; false as soon as a token is empty.
template <class F>
bool for_each_token(std::string_view subject, F each) {
  if (subject.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = subject.find('.', start);
    auto token = subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (token.empty()) return false;
    bool last = dot == std::string_view::npos;
    if (!each(token, last)) return false;
    if (last) return true;
    start = dot + 1;
  }
}

bool plain_token(std::string_view token) {
  for (char c : token) {
    if (blank(c) || c == '*' || c == '>') return false;
  }
  return true;
}

}  // namespace

bool valid_subject(std::string_view subject) {
  return for_each_token(subject, [](std::string_view token, bool) { return plain_token(token); });
}

bool valid_pattern(std::string_view pattern) {
  return for_each_token(pattern, [](std::string_view token, bool last) {
    if (token == "*") return true;
    if (token == ">") return last;
    return plain_token(token);
  });
}

bool subject_matches(std::string_view pattern, std::string_view subject) {
  for (;;) {
    auto pdot = pattern.find('.');
    auto sdot = subject.find('.');
    auto ptoken = pattern.substr(0, pdot);
    auto stoken = subject.substr(0, sdot);
    if (ptoken == ">") return true;  // one or more tokens remain in the subject
    if (ptoken != "*" && ptoken != stoken) return false;
    bool pattern_ends = pdot == std::string_view::npos;
    bool subject_ends = sdot == std::string_view::npos;
    if (pattern_ends || subject_ends) return pattern_ends && subject_ends;
    pattern.remove_prefix(pdot + 1);
    subject.remove_prefix(sdot + 1);
  }
}

bool valid_key(std::string_view key) {
  // Its dots become the bucket subject's: no empty token.
  return for_each_token(key, [](std::string_view token, bool) {
    for (char ch : token) {
      auto c = static_cast<unsigned char>(ch);
      if (!plain(c) && c != '/' && c != '=') return false;
    }
    return true;
  });
}

bool valid_bucket_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    if (!plain(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace detail

}  // namespace nolva::bus
