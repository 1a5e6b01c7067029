// Boost.JSON compiled once, into the platform library, with the project's own flags
// (sanitizers and fuzzing instrument the parser too).
#include <boost/json/src.hpp>
