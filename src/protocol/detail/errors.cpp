#include "protocol/detail/errors.hpp"

#include <charconv>

#include "platform/escape.hpp"

namespace nolva::protocol::detail {
namespace {

namespace json = boost::json;

// Long values are cut: a description is a log line, not a copy of a 16 KiB payload.
constexpr std::size_t kShownBytes = 96;

void append_shown(std::string& out, std::string_view text) {
  platform::append_clipped(out, text, kShownBytes);
}

template <class N>
void append_number(std::string& out, N n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  out += s;
  if constexpr (std::is_floating_point_v<N>) {
    if (s.find_first_of(".eEn") == std::string_view::npos) out += ".0";
  }
}

}  // namespace

std::string describe(const json::value& value) {
  std::string out;
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64:
      out = "integer `";
      append_number(out, value.get_int64());
      return out + "`";
    case json::kind::uint64:
      out = "integer `";
      append_number(out, value.get_uint64());
      return out + "`";
    case json::kind::double_:
      out = "floating point `";
      append_number(out, value.get_double());
      return out + "`";
    case json::kind::string:
      out = "string \"";
      append_shown(out, value.get_string());
      return out + "\"";
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

bool invalid_type(const json::value& value, std::string_view expected, std::string& error) {
  error = "invalid type: " + describe(value) + ", expected ";
  error += expected;
  return false;
}

bool invalid_value(const json::value& value, std::string_view expected, std::string& error) {
  error = "invalid value: " + describe(value) + ", expected ";
  error += expected;
  return false;
}

bool missing_field(std::string_view key, std::string& error) {
  error = "missing field `";
  error += key;
  error += '`';
  return false;
}

bool unknown_variant(std::string_view value, std::span<const std::string_view> names,
                     std::string& error) {
  error = "unknown variant `";
  append_shown(error, value);
  error += "`, expected ";
  if (names.size() == 2) {
    error += "`";
    error += names[0];
    error += "` or `";
    error += names[1];
    error += "`";
    return false;
  }
  if (names.size() > 2) error += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) error += ", ";
    error += '`';
    error += names[i];
    error += '`';
  }
  return false;
}

}  // namespace nolva::protocol::detail
