#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace nolva::codex_app_server::detail {

/// Appends `value` as compact JSON with every object's keys in ascending byte order. False,
/// with the reason in `error`, for a value JSON cannot carry (a non-finite number).
bool append_sorted_json(std::string& out, const boost::json::value& value, std::string& error);

}  // namespace nolva::codex_app_server::detail
