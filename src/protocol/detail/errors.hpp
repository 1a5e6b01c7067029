#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nolva::protocol::detail {

// Builders of the serde-like one-line decode failures. Each stores its text in `error` and
// returns false, so a reader can write `return invalid_type(v, "u64", error);`.

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence" or "map": how a failure names the value it met.
std::string describe(const boost::json::value& value);

bool invalid_type(const boost::json::value& value, std::string_view expected, std::string& error);
bool invalid_value(const boost::json::value& value, std::string_view expected, std::string& error);
bool missing_field(std::string_view key, std::string& error);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", or "`a`").
bool unknown_variant(std::string_view value, std::span<const std::string_view> names,
                     std::string& error);

}  // namespace nolva::protocol::detail
