// Any text as the base64 `data` of a terminal message, and any bytes as the data encoded.
// Strict decoding gives every text at most one meaning: a text that decodes is exactly the
// encoding of what it decodes to. Encoding then decoding gives the bytes back, and a refusal
// names an offset inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolva::platform;
  auto check = [](bool ok) {
    if (!ok) std::abort();
  };
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = decode_base64(input);
  if (decoded) {
    check(decoded->size() == input.size() / 4 * 3 - (input.ends_with("==") ? 2 : input.ends_with("=") ? 1 : 0));
    check(encode_base64(*decoded) == input);
  } else {
    const auto& e = decoded.error();
    if (e.kind == Base64Error::Kind::Length)
      check(e.offset == input.size() && input.size() % 4 != 0);
    else
      check(e.offset < input.size());
    check(!e.message().empty());
  }

  std::string encoded = encode_base64(input);
  check(encoded.size() == base64_encoded_size(input.size()));
  std::string appended = "x";
  append_base64(appended, input);
  check(appended.substr(1) == encoded);
  auto back = decode_base64(encoded);
  check(back && *back == input);
  return 0;
}
