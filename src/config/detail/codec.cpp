#include "config/detail/codec.hpp"

#include <charconv>
#include <cmath>

#include "platform/escape.hpp"
#include "platform/utf8_text.hpp"

namespace nolva::config::detail {
namespace {

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, end);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// serde's `Unexpected` wording for a value that has the wrong type.
std::string unexpected(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_: return "floating point `" + float_text(v.get_double()) + "`";
    case json::kind::string: return "string " + platform::debug_quoted(v.get_string());
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

}  // namespace

std::string invalid_type(const json::value& got, std::string_view expected) {
  std::string out = "invalid type: " + unexpected(got) + ", expected ";
  out += expected;
  return out;
}

std::string unknown_variant(std::string_view got, const std::string_view* names,
                            std::size_t count) {
  std::string out = "unknown variant `";
  out += got;
  out += "`, ";
  auto tick = [&](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  if (count == 0) {
    out += "there are no variants";
  } else if (count == 1) {
    out += "expected ";
    tick(names[0]);
  } else if (count == 2) {
    out += "expected ";
    tick(names[0]);
    out += " or ";
    tick(names[1]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ", ";
      tick(names[i]);
    }
  }
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

Step Codec<std::string>::decode(const json::value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

// A text that is not UTF-8 would make a file the next read refuses.
Step Codec<std::string>::encode(std::string& out, const std::string& value, int) {
  if (platform::check_utf8(value)) return std::string("string contains invalid UTF-8 characters");
  platform::append_json_string(out, value);
  return {};
}

Step Codec<std::filesystem::path>::decode(const json::value& v, std::filesystem::path& out) {
  if (!v.is_string()) return invalid_type(v, "path string");
  out = std::string_view(v.get_string());
  return {};
}

Step Codec<std::filesystem::path>::encode(std::string& out, const std::filesystem::path& value,
                                          int) {
  if (platform::check_utf8(value.native())) {
    return std::string("path contains invalid UTF-8 characters");
  }
  platform::append_json_string(out, value.native());
  return {};
}

}  // namespace nolva::config::detail
