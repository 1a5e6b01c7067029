#pragma once

// Random identifiers and secrets, and how a presented secret is checked against the digest
// the state file keeps (the secret itself is never stored).

#include <cstddef>
#include <string>
#include <string_view>

namespace nolva::broker::detail {

/// `bytes` bytes from the system's CSPRNG, as lowercase hex (twice as many characters).
std::string random_hex(std::size_t bytes);
/// SHA-256 of `text`, lowercase hex.
std::string sha256_hex(std::string_view text);
/// True when sha256_hex(secret) equals `digest_hex`, compared in constant time.
bool secret_matches(std::string_view secret, std::string_view digest_hex);
/// Constant-time equality of two texts of the same length (false when lengths differ).
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace nolva::broker::detail
