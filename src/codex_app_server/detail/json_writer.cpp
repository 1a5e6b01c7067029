#include "codex_app_server/detail/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "protocol/protocol.hpp"

namespace nolva::codex_app_server::detail {
namespace {

template <class T>
void append_number(std::string& out, T number) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  out.append(buf, end);
}

}  // namespace

bool append_sorted_json(std::string& out, const boost::json::value& value, std::string& error) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return true;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return true;
    case boost::json::kind::int64:
      append_number(out, value.get_int64());
      return true;
    case boost::json::kind::uint64:
      append_number(out, value.get_uint64());
      return true;
    case boost::json::kind::double_: {
      double d = value.get_double();
      if (!std::isfinite(d)) {
        error = "number is not finite";
        return false;
      }
      std::size_t start = out.size();
      append_number(out, d);
      // Keep it a float on the other side: "1" would read back as an integer.
      if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
      return true;
    }
    case boost::json::kind::string:
      protocol::append_json_string(out, value.get_string());
      return true;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!append_sorted_json(out, element, error)) return false;
      }
      out += ']';
      return true;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      // string_view compares as unsigned bytes, which is the order the peer expects.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        protocol::append_json_string(out, member->key());
        out += ':';
        if (!append_sorted_json(out, member->value(), error)) return false;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

}  // namespace nolva::codex_app_server::detail
