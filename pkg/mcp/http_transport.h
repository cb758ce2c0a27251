// The streamable HTTP transport: every message is POSTed to the endpoint;
// a request's answer comes back as a JSON body or as a stream of
// server-sent events that may carry the server's notifications before it.
// The session id the server hands out with the answer to initialize is
// sent with every later message and ended with a DELETE on Close.
//
// After initialisation one thread holds a GET stream open on which the
// server can send notifications outside any request (a server without
// such a stream answers 405 and the thread ends). Proxies come from the
// usual environment variables, read when the transport is made. It is the only thread of
// the transport and Close joins it; POSTs run on the sending thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/mcp/transport.h"

namespace talveron::mcp {

struct HttpOptions {
  // Largest answer body or event accepted from the server.
  size_t max_message_bytes = 64u << 20;
  // Whether to hold a GET stream open for the server's notifications.
  bool listen = true;
};

class HttpTransport final : public Transport {
 public:
  HttpTransport(std::string endpoint, HttpOptions options = {});
  ~HttpTransport() override;

  core::Status Start(MessageSink* sink) override;
  core::Status Send(const core::Context& ctx, std::string_view message, const std::function<bool()>& answered) override;
  bool AnswersOnSend() const override { return true; }
  void Initialized(std::string_view protocol_version) override EXCLUDES(mu_);
  // Aborts requests in flight, ends the GET stream, joins its thread and
  // ends the session on the server. Must not be called from the sink.
  void Close() override EXCLUDES(mu_);

  // The session id the server gave, if any.
  std::string SessionId() const EXCLUDES(mu_);

  struct Exchange;
  struct Request;
  struct Outcome;

 private:
  core::Result<Outcome> Perform(const core::Context& ctx, const Request& request) EXCLUDES(mu_);
  void ListenLoop(core::Context ctx);

  const std::string endpoint_;
  const HttpOptions options_;
  // Proxy settings from the environment, read once.
  const std::string proxy_;
  const std::string no_proxy_;
  MessageSink* sink_ = nullptr;

  mutable core::Mutex mu_;
  std::string session_id_ GUARDED_BY(mu_);
  std::string protocol_version_ GUARDED_BY(mu_);
  std::atomic<bool> closing_{false};
  // Transfers in flight, woken when the transport closes.
  std::set<Exchange*> active_ GUARDED_BY(mu_);

  core::Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
  core::CancelFunc stop_listening_ GUARDED_BY(mu_);
  std::thread listener_;  // started under mu_, joined by Close
};

}  // namespace talveron::mcp
