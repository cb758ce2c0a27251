// A scripted HTTP/1.1 server for tests of HTTP clients: plain or TLS, on
// 127.0.0.1 at a free port, answering each request with the next scripted
// reply and recording what it was sent and how each connection ended. It
// serves one connection at a time on a thread of its own; nothing leaves
// the machine.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/httpstream/request.h"

namespace talveron::httpstream::httptest {

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<Header> headers;
  // The body, written piece by piece.
  std::vector<std::string> chunks;
  // After the chunks: this many more bytes ('x'), written until the client
  // goes away.
  std::uint64_t stream_bytes = 0;
  // Transfer-Encoding "chunked" instead of a Content-Length.
  bool chunked = false;
  // The Content-Length to announce instead of the body's true length.
  std::optional<std::uint64_t> content_length;
  // After the body, keep the connection open until the client goes (or the
  // server stops): an answer that stalls.
  bool stall = false;
  // Answer nothing and keep the connection open until the client goes.
  bool silent = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as in the request line
  std::vector<Header> headers;
  std::string body;

  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// How one connection ended.
struct EndedConnection {
  std::uint64_t body_bytes_sent = 0;
  bool client_left = false;  // the client closed it before the server was done
};

// The certificate and key (PEM) a TLS server presents.
struct ServerIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class TestServer {
 public:
  // Plain HTTP, or TLS with identity.
  static core::Result<std::unique_ptr<TestServer>> Start(std::optional<ServerIdentity> identity = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://…".
  std::string BaseURL() const;
  int Port() const { return port_; }

  // Each reply answers one request, in order; the last one used answers
  // the requests for which none is waiting. Before any, requests get 500.
  void Enqueue(Reply reply) EXCLUDES(mu_);

  std::vector<RecordedRequest> Requests() const EXCLUDES(mu_);
  // Waits (at most 10 s) until n requests arrived; false when they did not.
  bool WaitRequests(std::size_t n) const EXCLUDES(mu_);
  // Waits (at most 10 s) until n connections ended; the first n, or
  // nothing when they did not end.
  std::optional<std::vector<EndedConnection>> WaitEnded(std::size_t n) const EXCLUDES(mu_);

  struct Tls;

 private:
  TestServer(int listen_fd, int wake_fd, int port, std::unique_ptr<Tls> tls);
  void Serve();
  EndedConnection Handle(int fd);
  Reply Next() EXCLUDES(mu_);

  const int listen_fd_;
  const int wake_fd_;  // an eventfd: readable once the server stops
  const int port_;
  std::unique_ptr<Tls> tls_;
  mutable core::Mutex mu_;
  mutable core::CondVar cv_;
  std::deque<Reply> replies_ GUARDED_BY(mu_);
  std::optional<Reply> last_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::vector<EndedConnection> ended_ GUARDED_BY(mu_);
  std::thread thread_;
};

// A certificate authority made afresh and a server identity for 127.0.0.1
// and localhost that it signed.
struct TestCertificates {
  std::string ca_pem;
  ServerIdentity server;
};
core::Result<TestCertificates> MakeCertificates();

}  // namespace talveron::httpstream::httptest
