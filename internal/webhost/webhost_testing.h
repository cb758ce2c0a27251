// Test support for the web host: a scripted upstream that records what
// reaches it, and a raw client that reads an answer piece by piece.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/webhost/forward_headers.h"
#include "internal/webhost/upstream.h"
#include "pkg/core/mutex.h"

namespace talveron::webhost {

// One request as the upstream read it.
struct SeenRequest {
  std::string method;
  std::string target;
  Fields fields;
  std::string body;  // decoded (chunked bodies joined)
  bool chunked = false;
  size_t connection = 0;  // which accepted connection carried it (from 1)

  // The first value of name, or "" when absent; Has tells them apart.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// The connection a scripted answer writes to (blocking).
class UpstreamConn {
 public:
  virtual ~UpstreamConn() = default;
  virtual void Write(std::string_view bytes) = 0;
  // Up to the next bytes the client sends; "" at the end.
  virtual std::string ReadSome() = 0;
  // Closes the connection once the answer is written.
  virtual void Close() = 0;
};

// An HTTP/1.1 server on 127.0.0.1 with a free port, one thread per
// connection. Each request is recorded, then answered by the handler (by
// default "200 OK" with the body "ok"); the connection then waits for its
// next request unless the handler closed it.
class FakeUpstream {
 public:
  using Handler = std::function<void(const SeenRequest&, UpstreamConn&)>;

  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  void SetHandler(Handler handler);
  // "http://127.0.0.1:<port>" followed by suffix, read as an upstream.
  Upstream AsUpstream(std::string_view suffix = "") const;
  int port() const { return port_; }

  std::vector<SeenRequest> Requests() const;
  size_t Connections() const;
  // Waits until at least n requests have arrived (at most limit).
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// A self-signed certificate for one IP address (its subject alternative
// name), and its key, both PEM.
struct TestCertificate {
  std::string certificate;
  std::string key;
};
TestCertificate MakeCertificate(const std::string& ip);

// An HTTPS upstream on 127.0.0.1 with a free port: each request is recorded
// and answered "200 OK" with the body "secure".
class TlsUpstream {
 public:
  explicit TlsUpstream(const TestCertificate& certificate);
  ~TlsUpstream();
  TlsUpstream(const TlsUpstream&) = delete;
  TlsUpstream& operator=(const TlsUpstream&) = delete;

  int port() const { return port_; }
  std::vector<SeenRequest> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// A blocking client connection with a time limit of 10 s per read.
class RawClient {
 public:
  explicit RawClient(const std::string& addr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(std::string_view bytes);
  // Reads until what was read so far contains text; false when the
  // connection ends or the time passes first.
  bool ReadUntil(std::string_view text);
  // Reads until the peer closes (or the time passes); true on a close.
  bool ReadToEnd();
  // Everything read so far.
  const std::string& received() const { return received_; }
  void Clear() { received_.clear(); }

 private:
  int fd_ = -1;
  std::string received_;
};

// The status code of a raw answer ("HTTP/1.1 200 OK..."), 0 when none.
int StatusOf(std::string_view answer);

// A gate that scripted upstreams wait at until the test opens it.
class Gate {
 public:
  // Idempotent.
  void Open();
  void Wait();

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  bool open_ = false;
};

// A temporary folder, removed with everything in it when destroyed.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // Writes text to relative (folders made as needed); returns the full path.
  std::string Write(const std::string& relative, std::string_view text) const;

 private:
  std::string path_;
};

}  // namespace talveron::webhost
