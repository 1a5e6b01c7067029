// The compiled parts of Asio (with its TLS layer), Beast and Boost.URL, built once here
// instead of in every file that uses them (BOOST_*_SEPARATE_COMPILATION is set globally).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
