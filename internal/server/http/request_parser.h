// The request parser of the listeners. Includes Beast: only server.cpp
// includes this header.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace talveron::server::http {

// The longest field name or value Beast's field table can hold: it keeps
// offsets in 16 bits, two of them taken by ": ", and throws on anything
// longer.
inline constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;

// A request parser that refuses a header or trailer field longer than
// kMaxFieldBytes with header_limit, the error of a header over the
// listener's limit, instead of letting the field table throw: the parser
// runs inside Beast's read operations, where a throw would leave the I/O
// thread's run loop rather than the connection's coroutine.
template <class Body>
class RequestParser : public boost::beast::http::request_parser<Body> {
  using Base = boost::beast::http::request_parser<Body>;

 public:
  RequestParser() = default;

  // Takes over a parser of another body type whose header is read (Beast's
  // own conversion, which keeps the header and the parse state).
  template <class Other>
  explicit RequestParser(RequestParser<Other>&& other)
      : Base(std::move(static_cast<typename RequestParser<Other>::Base&>(other))) {}

 private:
  template <class>
  friend class RequestParser;

  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

}  // namespace talveron::server::http
