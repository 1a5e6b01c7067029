// The compiled parts of Asio (with its TLS layer) and Beast for nolva-broker, which shares
// nothing with the daemon's connection library.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
