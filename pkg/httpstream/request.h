// One HTTP request of a client program, start to end: the request every
// program beside the server (and the simulation runtime client) makes to a
// server, an ability framework or a file server.
//
// Send blocks the calling thread until the answer is read, the time limit
// passes or the context ends; the context's end aborts the transfer at once.
// libcurl must have been started by the program's main before any thread
// (GlobalInit, global_init.h); Send never starts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::httpstream {

// The request could not be built: a bad method, header or body choice, or
// no transfer handle. Nothing was sent.
extern const core::Error ErrBadRequest;
// The exchange failed on the way: name resolution, connection, TLS, the
// protocol, or the request's own time limit (then also ErrTimeout).
extern const core::Error ErrTransport;
// The request's own time limit (Request::timeout) passed.
extern const core::Error ErrTimeout;
// A successful answer's body is larger than Request::max_body_bytes and
// Request::over_cap is kRefuse; reading stopped at the cap (at once when
// the answer announced its length).
extern const core::Error ErrAnswerTooLarge;

struct Header {
  std::string name;
  std::string value;
};

// How much of a successful answer's body has arrived.
struct Progress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;  // the announced Content-Length, when there is one
};

// What happens when a successful answer's body goes beyond max_body_bytes.
enum class OverCap {
  kRefuse,  // Send fails with ErrAnswerTooLarge
  kCut,     // the first max_body_bytes are kept and Response::cut is set
};

enum class ProxyUse {
  // The proxy variables of the environment (http_proxy, https_proxy,
  // all_proxy and no_proxy as libcurl reads them); loopback hosts never go
  // through a proxy.
  kEnvironment,
  kNone,
};

struct Request;
struct Response;

// Connections and name look-ups kept between requests that share it (for
// clients that ask one host again and again). Safe to share between
// threads; it must outlive every request that uses it.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

 private:
  friend core::Result<Response> Send(const core::Context& ctx, const Request& request);
  struct State;
  std::unique_ptr<State> state_;
};

inline constexpr std::uint64_t kDefaultMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kDefaultMaxErrorBodyBytes = 64 * 1024;

struct Request {
  // GET, HEAD, POST, PUT, PATCH, DELETE or any other token. GET and HEAD
  // carry no body; POST, PUT and PATCH always declare their body's length
  // (0 when empty).
  std::string method = "GET";
  // http or https only.
  std::string url;
  // Sent in order. No "Content-Type" is sent unless given here; an empty
  // value is sent as an empty header.
  std::vector<Header> headers;
  // The body, sent as it is.
  std::string body;
  // Instead of body: the file's bytes, read as they are sent (its size at
  // the start is the declared length).
  std::filesystem::path body_file;

  // The longest the whole exchange may last, answer body included; zero
  // for no limit of its own (the context's deadline bounds it either way).
  core::Duration timeout{};

  // The most of a successful (2xx) answer's body that is read
  // (std::numeric_limits<std::uint64_t>::max() for no cap).
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  OverCap over_cap = OverCap::kRefuse;
  // The most of any other answer's body that is kept; the rest is not read
  // (Response::cut is set).
  std::size_t max_error_body_bytes = kDefaultMaxErrorBodyBytes;

  // When set, a successful answer's body is written into this new file
  // (created exclusively, mode 0600, flushed to disk before Send returns)
  // instead of Response::body. The file is removed again when Send fails
  // or the answer is not a success; renaming it into place is the caller's.
  std::filesystem::path answer_file;
  // Called on the calling thread as a successful answer's body arrives.
  std::function<void(const Progress&)> on_progress;

  ProxyUse proxy = ProxyUse::kEnvironment;
  // Follows up to 10 redirects to http or https addresses; an
  // "Authorization" header goes only to the host first asked.
  bool follow_redirects = false;
  // With follow_redirects: only redirects to https addresses are followed;
  // one to any other scheme fails the request (ErrTransport).
  bool redirect_https_only = false;
  // Reuses the cache's connections when given.
  const ConnectionCache* connections = nullptr;
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's phrase as the server sent it; empty for none
  // The final answer's header fields, in order, values without the
  // surrounding white space.
  std::vector<Header> headers;
  // The answer's body (empty when it went to Request::answer_file).
  std::string body;
  // Reading stopped at the cap (OverCap::kCut, or an answer outside 2xx).
  bool cut = false;
  // Bytes of the body read (into body or into the file).
  std::uint64_t body_bytes = 0;

  bool ok() const { return status >= 200 && status <= 299; }
  // The value of the first header field of that name (any letter case), or
  // nothing.
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// Sends the request and reads the answer. Any status is an answer; errors
// are ErrBadRequest, ErrTransport (ErrTimeout), ErrAnswerTooLarge, a file's
// failure (answer_file, body_file), or the context's own error
// (core::ErrCanceled, core::ErrDeadlineExceeded) when it ended first: also
// when the context's deadline is what cut the time limit short.
core::Result<Response> Send(const core::Context& ctx, const Request& request);

}  // namespace talveron::httpstream
