// A fake model provider for tests: an HTTP server on 127.0.0.1 (a free
// port) that answers each request with the next scripted reply and records
// what it was sent. It serves one connection at a time, on a thread of its
// own; nothing leaves the machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::fakellm {

struct FakeReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  // Written one after the other, each as soon as it is ready.
  std::vector<std::string> chunks;
  // After the chunks, keep the connection open until the client goes (or
  // the server stops): a stream that stalls.
  bool stall = false;
  // Announce a longer body than is sent, then close: the transfer breaks.
  bool cut = false;
  // Send nothing at all and keep the connection open until the client goes
  // (or the server stops): a server that never answers.
  bool silent = false;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point received;
};

class FakeProvider {
 public:
  static core::Result<std::unique_ptr<FakeProvider>> Start();
  ~FakeProvider();

  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  // Replies are used in order; the last one answers every later request.
  // Without any, requests get 500.
  void Enqueue(FakeReply reply) EXCLUDES(mu_);

  std::vector<RecordedRequest> Requests() const EXCLUDES(mu_);
  // Waits until n requests arrived (at most 10 s); false when they did not.
  bool WaitRequests(std::size_t n) const EXCLUDES(mu_);

 private:
  FakeProvider(int listen_fd, int wake_fd, int port);
  void Serve();
  void Handle(int fd);
  FakeReply Next() EXCLUDES(mu_);

  const int listen_fd_;
  const int wake_fd_;  // an eventfd: readable once the server stops
  const int port_;
  mutable core::Mutex mu_;
  mutable core::CondVar cv_;
  std::deque<FakeReply> replies_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::thread thread_;
};

// One event of an event stream: "data: <data>" and a blank line, with an
// "event:" line first when event is not empty.
std::string SseEvent(std::string_view data, std::string_view event = "");

}  // namespace talveron::fakellm
