#pragma once

// Whole files read in one call: state, settings, presence, certificates and keys. Every
// caller gets the whole content however large, or an error naming the file and the reason.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/result.hpp"

namespace nolva::platform {

/// Why a file could not be read.
struct FileReadError {
  std::filesystem::path path;
  std::error_code code;
  /// "cannot read <path>: <reason>"
  std::string message() const;
};

/// The whole content of `path`. A missing file is an error like any other (ENOENT).
Result<std::string, FileReadError> read_whole_file(const std::filesystem::path& path);

/// The whole content of `path`, or none when it does not exist. Any other failure (a
/// directory, no permission, a read error) is an error.
Result<std::optional<std::string>, FileReadError> read_whole_file_if_exists(
    const std::filesystem::path& path);

}  // namespace nolva::platform
