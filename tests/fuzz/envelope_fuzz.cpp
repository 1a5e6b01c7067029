// Any text: decoding never crashes, and whatever decodes survives an encode/decode round trip
// unchanged (so the writer and the reader agree on every value the reader can produce).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolva::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string label = content_type_from_json(text);
  auto decoded = decode_envelope(text);
  if (!decoded) {
    if (decoded.error().message.empty() || decoded.error().message.find('\n') != std::string::npos)
      std::abort();
    return 0;
  }
  if (label != content_type(decoded->content)) std::abort();

  std::string encoded = encode_envelope(*decoded);
  auto again = decode_envelope(encoded);
  if (!again || !(*again == *decoded)) std::abort();
  if (encode_envelope(*again) != encoded) std::abort();
  return 0;
}
