// The non-template parts of Asio's TLS support, compiled once (Asio is built
// in separate-compilation mode; see cmake/dependencies.cmake). Only the web
// host's relay speaks TLS through Asio.
#include <boost/asio/ssl/impl/src.hpp>
