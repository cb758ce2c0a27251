// The listening socket of a listener: opened, bound and listening on an
// address, and the text of an address. The Asio side, shared by the API
// listener and the web host; only their sources include this header.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "pkg/core/error.h"

namespace talveron::server::http {

// "host:port", "[v6]:port"; an IPv4-mapped IPv6 address as its IPv4 form.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// Opens acceptor on ep (IPv6 and IPv4 together for the unspecified IPv6
// address), lets the address be reused, binds and listens; returns the
// address bound (EndpointText). addr is the configured address, for the
// errors "监听 <addr> 失败: <step>: <reason>", step open, setsockopt, bind
// or listen.
core::Result<std::string> Listen(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& ep,
                                 const std::string& addr);

}  // namespace talveron::server::http
