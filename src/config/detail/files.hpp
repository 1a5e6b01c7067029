#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.hpp"

namespace nolva::config::detail {

/// Replaces the content of `target` with `bytes` so that a reader sees either the old file
/// or the new one, never a mix: a temporary file beside it, written, flushed to disk and
/// renamed over it. The new file keeps the old one's permission bits (a new one gets 0666
/// less the umask); a symbolic link stays a link and the file it names is replaced. On
/// failure the temporary file is removed and `target` is untouched. With `mode`, the new file
/// gets exactly that mode instead, set before any byte is written (a secret is never readable
/// by others, even for a moment).
Result<void, std::error_code> replace_file_atomically(const std::filesystem::path& target,
                                                      std::string_view bytes,
                                                      std::optional<unsigned> mode = std::nullopt);

}  // namespace nolva::config::detail
