#include "config/detail/codec.hpp"

#include "platform/escape.hpp"
#include "platform/utf8_text.hpp"

namespace nolva::config::detail {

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
