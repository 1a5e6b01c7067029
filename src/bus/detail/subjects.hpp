#pragma once

// Subject and key rules shared by both buses: what may be published to, subscribed to or
// stored, and which subjects a subscription's pattern takes.

#include <string_view>

namespace nolva::bus::detail {

/// A subject to publish on: dot-separated tokens, none empty, none holding a wildcard or
/// white space.
bool valid_subject(std::string_view subject);
/// A subject to subscribe to: as valid_subject, but a token may be `*` (one token) or, last,
/// `>` (one or more tokens).
bool valid_pattern(std::string_view pattern);
/// Whether `subject` (valid) falls under `pattern` (valid).
bool subject_matches(std::string_view pattern, std::string_view subject);
/// A key-value key: dot-separated tokens, none empty, of letters, digits and `-/_=`.
bool valid_key(std::string_view key);
/// A bucket name: letters, digits, `-` and `_`.
bool valid_bucket_name(std::string_view name);

}  // namespace nolva::bus::detail
