// The non-template parts of Boost.Asio's TLS layer, compiled once for the
// targets that link talveron::boost_ssl (see cmake/dependencies.cmake).
#include <boost/asio/ssl/impl/src.hpp>
