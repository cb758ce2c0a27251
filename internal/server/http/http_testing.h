// Test support for HTTP code: a response writer that keeps what it is
// given, and a small blocking HTTP/1.1 client over one kept-alive
// connection.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/http/response.h"

namespace talveron::server::http {

// Keeps the answer: the status of the first WriteHeader (0 when none), the
// headers as they were at that moment, and the body.
class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sent_ = headers_;
    }
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
  }
  int status() const { return status_; }
  const Headers& headers() const { return status_ == 0 ? headers_ : sent_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_, sent_;
  int status_ = 0;
  std::string body_;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool keep_alive = false;
};

// One TCP connection to addr ("127.0.0.1:port"). Requests are sent one at a
// time; a failure (connection closed, time limit of 10 s) is an error text.
class TestClient {
 public:
  explicit TestClient(const std::string& addr);
  ~TestClient();
  // Sends a request and reads its answer.
  bool Do(const std::string& method, const std::string& target,
          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body, ClientResponse* out,
          std::string* error = nullptr);
  ClientResponse Get(const std::string& target, const std::string& bearer = "");
  ClientResponse Post(const std::string& target, const std::string& body, const std::string& bearer = "");
  // Writes raw bytes and reads whatever comes back until the peer closes
  // (or 10 s pass).
  std::string Raw(const std::string& bytes);
  // Whether the server has closed the connection (reads EOF within 5 s).
  bool ClosedByPeer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A request with a field too long for the listeners (a header value, a
// header name, a chunked body's trailer, a WebSocket subprotocol of 70,000
// bytes; a header of 1 MiB). Each must be refused with a 4xx or closed, and
// the server must serve the next request.
struct OversizedRequest {
  std::string name;
  std::string bytes;
  // The answer may be lost: the server stops reading at its limit, and
  // closing with bytes unread resets the connection.
  bool may_reset = false;
};
// get_path for the header cases, post_path for the trailer,
// upgrade_path for the subprotocol.
std::vector<OversizedRequest> OversizedRequests(const std::string& get_path, const std::string& post_path,
                                                const std::string& upgrade_path);
// Whether the raw answer (TestClient::Raw) to an oversized request is a
// refusal: a 4xx status line, or nothing when a reset was allowed.
bool RefusedOversized(const OversizedRequest& request, const std::string& answer);

}  // namespace talveron::server::http
