#include "platform/json_reader_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/escape.hpp"

namespace nolva::platform {
namespace {

namespace json = boost::json;

template <class N>
void append_integer(std::string& out, N n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Shortest round-trip form, always with a fraction or an exponent so it reads as a float.
void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void append_ticked(std::string& out, std::string_view name) {
  out += '`';
  out += name;
  out += '`';
}

std::string type_error(std::string_view head, const json::value& got, std::string_view expected,
                       ShownText shown) {
  std::string out(head);
  out += unexpected_value(got, shown);
  out += ", expected ";
  out += expected;
  return out;
}

}  // namespace

std::string unexpected_value(const json::value& value, ShownText shown) {
  std::string out;
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64:
      out = "integer `";
      append_integer(out, value.get_int64());
      return out + "`";
    case json::kind::uint64:
      out = "integer `";
      append_integer(out, value.get_uint64());
      return out + "`";
    case json::kind::double_:
      out = "floating point `";
      append_float(out, value.get_double());
      return out + "`";
    case json::kind::string:
      if (shown == ShownText::whole) return "string " + debug_quoted(value.get_string());
      out = "string \"";
      append_clipped(out, value.get_string(), kClippedTextBytes);
      return out + "\"";
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

std::string invalid_type(const json::value& got, std::string_view expected, ShownText shown) {
  return type_error("invalid type: ", got, expected, shown);
}

std::string invalid_type_unshown(std::string_view kind, std::string_view expected) {
  std::string out = "invalid type: ";
  out += kind;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(const json::value& got, std::string_view expected, ShownText shown) {
  return type_error("invalid value: ", got, expected, shown);
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field ";
  append_ticked(out, key);
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field ";
  append_ticked(out, key);
  return out;
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> names,
                            ShownText shown) {
  std::string out = "unknown variant `";
  if (shown == ShownText::whole) out += got;
  else append_clipped(out, got, kClippedTextBytes);
  out += "`, ";
  switch (names.size()) {
    case 0: out += "there are no variants"; break;
    case 1:
      out += "expected ";
      append_ticked(out, names[0]);
      break;
    case 2:
      out += "expected ";
      append_ticked(out, names[0]);
      out += " or ";
      append_ticked(out, names[1]);
      break;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        append_ticked(out, names[i]);
      }
  }
  return out;
}

std::string number_out_of_range(std::string_view literal) {
  std::string out = "number out of range: ";
  out += literal;
  return out;
}

std::string at_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace nolva::platform
