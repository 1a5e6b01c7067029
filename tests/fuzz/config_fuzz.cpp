// Any text as settings.json and as credentials.json.
// - Settings: what the strict reader accepts, the writer writes; the reader reads that back
//   as the same record, and writing it again gives the same bytes.
// - Credentials: "$$" in the input stands for a secret credential. Whatever the text, the
//   error a refused file gives never shows the secret: the fatal error line would carry it
//   into the log. Only a key, which the file's author chose to name that way, may be quoted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/detail/records.hpp"
#include "platform/utf8_text.hpp"

namespace {

using namespace nolva::config;

constexpr std::string_view kSecret = "nolva-Fz7-secret";

void check(bool ok) {
  if (!ok) std::abort();
}

void settings(std::string_view text) {
  auto read = detail::decode_settings(text);
  if (!read) {
    check(!read.error().empty());
    return;
  }
  auto written = settings_json_text(*read, "settings.json");
  check(written.has_value());
  check(!nolva::platform::check_utf8(*written) && written->ends_with("}\n"));
  auto again = detail::decode_settings(*written);
  check(again && *again == *read);
  auto rewritten = settings_json_text(*again, "settings.json");
  check(rewritten && *rewritten == *written);
}

void credentials(std::string_view input) {
  std::string text;
  for (std::size_t at = 0; at < input.size();) {
    if (input.substr(at, 2) == "$$") {
      text += kSecret;
      at += 2;
    } else {
      text += input[at++];
    }
  }
  auto read = detail::decode_credentials(text);
  if (read) return;
  const std::string& error = read.error();
  check(!error.empty());
  auto at = error.find(kSecret);
  if (at == std::string::npos) return;
  // The one error that quotes input: a key given twice, shown between backticks.
  constexpr std::string_view kDuplicate = "duplicate field `";
  check(error.starts_with(kDuplicate));
  auto close = error.rfind('`');
  check(at > kDuplicate.size() - 1 && at + kSecret.size() <= close);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  settings(text);
  credentials(text);
  return 0;
}
