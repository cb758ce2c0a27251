/*
 * Drives a server over one blocking TCP connection and builds requests that exceed its size
 * limits. Do writes a request through Beast and parses one answer, with Get and Post as short
 * forms of it; Raw sends bytes as they are, for input that Beast would not produce. The oversized
 * requests are meant for Raw, whose result RefusedOversized judges. Raw reads until the connection
 * ends, so a client is used up after it.
 */
#include "internal/server/http/http_testing.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <limits>
#include <string>
#include <vector>

namespace talveron::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct TestClient::Impl {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Bytes read past the end of one answer wait here for the next Do, so the buffer must live as
  // long as the connection. Raw and ClosedByPeer read the stream directly and do not see them.
  beast::flat_buffer buffer;
  std::string host;
};

TestClient::TestClient(const std::string& addr) : impl_(std::make_unique<Impl>()) {
  size_t colon = addr.rfind(':');
  impl_->host = addr;
  tcp::resolver resolver(impl_->ioc);
  // The port is what follows the last colon. Resolving and connecting use the overloads without an
  // error code, so a failure here throws, unlike one in Do.
  auto results = resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1));
  impl_->stream.expires_after(std::chrono::seconds(10));
  impl_->stream.connect(results);
}

TestClient::~TestClient() {
  // The peer may have closed already, which makes shutdown fail; a destructor has no use for that
  // error.
  beast::error_code ignored;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

bool TestClient::Do(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                    ClientResponse* out, std::string* error) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, impl_->host);
  // set replaces an earlier field of the same name: a Host given by the caller wins over the one
  // above, and of repeated names only the last is sent.
  for (const auto& [k, v] : headers) req.set(k, v);
  // An empty POST or PUT still goes through prepare_payload, which gives it Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  beast::error_code ec;
  impl_->stream.expires_after(std::chrono::seconds(10));
  bhttp::write(impl_->stream, req, ec);
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's default limit for a response body would turn a large answer into an error.
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  if (method == "HEAD") parser.skip(true);  // the answer has no body
  if (!ec) bhttp::read(impl_->stream, impl_->buffer, parser, ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  auto& res = parser.get();
  // The caller's out is written only once a whole answer has been parsed; after a failure it keeps
  // its old contents. Headers are reset first because Add would otherwise append to those of an
  // earlier answer, and Add keeps repeated names.
  out->status = static_cast<int>(res.result_int());
  out->headers = Headers();
  for (const auto& f : res) out->headers.Add(f.name_string(), f.value());
  out->body = res.body();
  out->keep_alive = res.keep_alive();
  return true;
}

// A failure is not reported apart: the answer then has status 0 and an empty body.
ClientResponse TestClient::Get(const std::string& target, const std::string& bearer) {
  ClientResponse r;
  std::vector<std::pair<std::string, std::string>> h;
  if (!bearer.empty()) h.emplace_back("Authorization", "Bearer " + bearer);
  Do("GET", target, h, "", &r);
  return r;
}

ClientResponse TestClient::Post(const std::string& target, const std::string& body, const std::string& bearer) {
  ClientResponse r;
  std::vector<std::pair<std::string, std::string>> h;
  if (!bearer.empty()) h.emplace_back("Authorization", "Bearer " + bearer);
  Do("POST", target, h, body, &r);
  return r;
}

std::string TestClient::Raw(const std::string& bytes) {
  beast::error_code ec;
  impl_->stream.expires_after(std::chrono::seconds(10));
  asio::write(impl_->stream, asio::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  // The end of the stream arrives as an error code, so the server closing the connection is the
  // normal way out. What was read before it is kept.
  while (!ec) {
    size_t n = impl_->stream.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
  }
  return out;
}

// Any byte that arrives counts as still open and is consumed, so the answer to an earlier request
// must have been read in full. A reset counts as closed, like an orderly end.
bool TestClient::ClosedByPeer() {
  beast::error_code ec;
  impl_->stream.expires_after(std::chrono::seconds(5));
  char c;
  impl_->stream.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::vector<OversizedRequest> OversizedRequests(const std::string& get_path, const std::string& post_path,
                                                const std::string& upgrade_path) {
  const std::string big(70000, 'a');
  return {
      {"70,000-byte header value", "GET " + get_path + " HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"70,000-byte header name", "GET " + get_path + " HTTP/1.1\r\nHost: x\r\nX-" + big + ": v\r\n\r\n"},
      {"70,000-byte trailer field",
       "POST " + post_path +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\n{}\r\n0\r\nX-Trailer: " +
           big + "\r\n\r\n"},
      {"70,000-byte WebSocket subprotocol",
       "GET " + upgrade_path +
           " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: bearer." +
           big + "\r\n\r\n"},
      {"1 MiB header", "GET " + get_path + " HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n",
       true},
      // Small fields, 2 MiB of them: bounded by the read buffer, since the
      // parser's header limit does not count a trailer.
      {"2 MiB trailer of short fields",
       [&] {
         // The chunk of size 2 carries the body {}, and the chunk of size 0 ends it, so everything
         // appended after that is trailer.
         std::string r =
             "POST " + post_path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
         // One field is 5 + 1000 + 2 = 1007 bytes, so it takes about 2,080 of them to reach 2 MiB.
         const std::string field = "X-T: " + std::string(1000, 't') + "\r\n";
         while (r.size() < (2u << 20)) r += field;
         return r + "\r\n";
       }(),
       true},
  };
}

// Matches any 4xx status line, such as one starting with HTTP/1.1 431. An empty answer passes only
// for requests marked may_reset.
bool RefusedOversized(const OversizedRequest& request, const std::string& answer) {
  if (answer.starts_with("HTTP/1.1 4")) return true;
  return request.may_reset && answer.empty();
}

}  // namespace talveron::server::http
