#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/json_reader_text.hpp"

namespace nolva::protocol::detail {

// The decode failures of envelopes. Each stores its text in `error` and returns false, so a
// reader can write `return invalid_type(v, "u64", error);`. A failure is logged and the value
// came from a peer, so the value it shows is escaped and clipped.

inline constexpr platform::ShownText kShown = platform::ShownText::clipped;

inline bool invalid_type(const boost::json::value& value, std::string_view expected,
                         std::string& error) {
  error = platform::invalid_type(value, expected, kShown);
  return false;
}
inline bool invalid_value(const boost::json::value& value, std::string_view expected,
                          std::string& error) {
  error = platform::invalid_value(value, expected, kShown);
  return false;
}
inline bool missing_field(std::string_view key, std::string& error) {
  error = platform::missing_field(key);
  return false;
}
inline bool unknown_variant(std::string_view value, std::span<const std::string_view> names,
                            std::string& error) {
  error = platform::unknown_variant(value, names, kShown);
  return false;
}

}  // namespace nolva::protocol::detail
