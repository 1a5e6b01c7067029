#pragma once

#include <string>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "platform/result.hpp"

namespace nolva::platform {

/// Why a text is not acceptable JSON, as one line: "duplicate field `k`", a syntax error
/// with its line and column, an integer out of range, ...
struct JsonError {
  std::string message;
  bool operator==(const JsonError&) const = default;
};

/// The one entry point for JSON that comes from outside the daemon (envelopes, settings,
/// credentials, app-server lines). Unlike boost::json::parse it refuses an object that
/// repeats a key (Boost keeps the last one silently) and an integer literal beyond 64 bits
/// (Boost turns it into a double). One value, surrounding white space allowed, nothing after
/// it; strings must be valid UTF-8; nesting deeper than 128 levels is refused.
Result<boost::json::value, JsonError> parse_strict(std::string_view text,
                                                    boost::json::storage_ptr storage = {});

}  // namespace nolva::platform
