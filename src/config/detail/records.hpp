#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace nolva::config::detail {

/// The two files' texts decoded as read_settings and read_credentials decode them; the error
/// is the JSON or field error's text, before the file's path is put in front of it.
Result<Settings, std::string> decode_settings(std::string_view text);
Result<Credentials, std::string> decode_credentials(std::string_view text);

}  // namespace nolva::config::detail
