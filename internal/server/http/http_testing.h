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

}  // namespace talveron::server::http
