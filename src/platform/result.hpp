#pragma once

#include <boost/system/result.hpp>

namespace nolva {

/// Errors are values: every fallible operation returns its value or its subsystem's error.
/// Write `if (!r) return r.error();` and then use `*r`.
template <class T, class E>
using Result = boost::system::result<T, E>;

}  // namespace nolva
