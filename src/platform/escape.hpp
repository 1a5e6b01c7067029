#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The ways this program writes a text that came from outside. Each reader of our output
// expects one of them, so they differ on purpose and stay apart:
//
//   dialect              used by                        a line feed   ESC         U+FFFD for bad UTF-8
//   append_log_escaped   log line values                \n            \x1b        no
//   debug_quoted         settings errors, close reasons "\n"          "\u{1b}"    no
//   append_clipped       envelope decode errors         \n            \u001b      no (cut at 96 bytes)
//   one_line             JSON parse errors in envelopes \n            a space     no
//   append_json_string   every JSON string we write     "\n"          "\u001b"    yes

namespace nolva::platform {

/// Appends `text` for a log line: \n, \r and \t escaped, other control characters and DEL
/// as \xHH; everything else (quotes, backslashes, non-ASCII) as it is, so values read unquoted.
void append_log_escaped(std::string& out, std::string_view text);

/// `text` as a double-quoted literal the way Rust's Debug writes one: quotes, backslashes,
/// \n \r \t \0 escaped, other control characters and DEL as \u{1b}; other bytes as they are.
std::string debug_quoted(std::string_view text);

/// Appends `text` escaped JSON-style (\" \\ \n \r \t, other control characters and DEL as
/// \u00XX), unquoted. A text longer than `max_bytes` is cut at the last character boundary
/// at or before it and followed by "...": an error text is a log line, not a copy of a payload.
void append_clipped(std::string& out, std::string_view text, std::size_t max_bytes);

/// `text` kept to one line: \n and \r escaped, other bytes below 0x20 (tab included) turned
/// into spaces, everything else as it is.
std::string one_line(std::string_view text);

/// Appends `text` as a JSON string: `"` and `\` escaped, control characters as \n \r \t \b
/// \f or \u00XX, `/`, DEL and non-ASCII left as they are, and each invalid UTF-8 sequence
/// replaced by U+FFFD (one per maximal invalid subpart, as decode_utf8_lossy does).
void append_json_string(std::string& out, std::string_view text);

}  // namespace nolva::platform
