#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

// The one-line texts a JSON reader gives when it refuses a document, in the forms serde
// writes them ("invalid type: ...", "missing field `x`", "unknown variant `x`, expected ...",
// "duplicate field `k`"), so users see one wording across settings files and envelopes.

namespace nolva::platform {

/// How a reader's texts show a string it met inside the document.
enum class ShownText {
  /// Whole: a string value through debug_quoted, a variant name as it is (settings files,
  /// which are the user's own and shown to the user alone).
  whole,
  /// Escaped by append_clipped and cut after kClippedTextBytes (envelopes, whose errors are
  /// logged and may carry a peer's payload).
  clipped,
};

/// Where ShownText::clipped cuts a value.
inline constexpr std::size_t kClippedTextBytes = 96;

/// How a failure names the value it met: "string \"abc\"", "integer `5`",
/// "floating point `1.5`", "boolean `true`", "null", "sequence" or "map".
std::string unexpected_value(const boost::json::value& value, ShownText shown);

/// "invalid type: integer `5`, expected a string".
std::string invalid_type(const boost::json::value& got, std::string_view expected,
                         ShownText shown);
/// "invalid type: string, expected ...": for a value that must not be shown at all.
std::string invalid_type_unshown(std::string_view kind, std::string_view expected);
/// "invalid value: integer `-1`, expected u64".
std::string invalid_value(const boost::json::value& got, std::string_view expected,
                          ShownText shown);
/// "missing field `key`".
std::string missing_field(std::string_view key);
/// "duplicate field `key`" (the key as it was sent).
std::string duplicate_field(std::string_view key);
/// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a` or `b`",
/// "expected `a`").
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names,
                            ShownText shown);

/// "number out of range: 18446744073709551616": an integer literal beyond 64 bits.
std::string number_out_of_range(std::string_view literal);
/// " at line L column C" for a byte offset of `text` (both counted from 1).
std::string at_position(std::string_view text, std::size_t offset);

}  // namespace nolva::platform
