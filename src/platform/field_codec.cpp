#include "platform/field_codec.hpp"

#include "platform/utf8_text.hpp"

namespace nolva::platform::field_codec {

bool Utf8Text::write(std::string& out, const std::string& v, std::string& error) {
  if (check_utf8(v)) {
    error = "string contains invalid UTF-8 characters";
    return false;
  }
  append_json_string(out, v);
  return true;
}

bool Codec<std::filesystem::path>::write(std::string& out, const std::filesystem::path& v,
                                         std::string& error) {
  if (check_utf8(v.native())) {
    error = "path contains invalid UTF-8 characters";
    return false;
  }
  append_json_string(out, v.native());
  return true;
}

bool Codec<std::filesystem::path>::read(const json::value& j, std::filesystem::path& v,
                                        Reading& reading) {
  const json::string* s = j.if_string();
  if (!s) return reading.invalid_type(j, "path string");
  v = std::string_view(s->data(), s->size());
  return true;
}

}  // namespace nolva::platform::field_codec
