// One streamed HTTP exchange with a model provider, on libcurl.
//
// Open sends the request and waits for the answer's status line and
// headers. A successful event-stream answer is then read step by step on
// the caller's thread: Step waits for the network and hands the body bytes
// that arrived to the data handler, so the body is never held whole and no
// thread runs behind the stream. Any other answer is read (up to 64 KiB)
// and becomes an error carrying its HTTP status and the provider's message.
//
// Every error of the exchange carries a kernel::ModelRequestFailure (the
// HTTP status, or that the network failed and whether by time-out), except
// the context's own errors, which are returned as they are. The API key
// never appears in an error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::agent::model {

struct ModelHttpRequest {
  std::string endpoint_name;  // named in every error
  std::string component;      // "openai" or "claude", for the failure record
  std::string url;
  std::vector<std::string> headers;  // whole header lines ("Name: value")
  std::string body;                  // JSON text, sent with POST
  core::Duration timeout{0};         // bounds the whole exchange; 0: no bound
  std::string secret;                // the API key: never shown in an error
};

class HttpEventStream {
 public:
  // Receives the body bytes of a successful answer, in order; an error ends
  // the exchange and is returned by Step.
  using DataHandler = std::function<core::Status(std::string_view)>;

  // Sends the request and waits until the answer's headers arrived. Body
  // bytes that come with them already go to on_data. Fails on a network
  // failure, a context that ends, and an answer that is not a successful
  // event stream.
  static core::Result<std::unique_ptr<HttpEventStream>> Open(const core::Context& ctx, ModelHttpRequest request,
                                                             DataHandler on_data);
  ~HttpEventStream();

  HttpEventStream(const HttpEventStream&) = delete;
  HttpEventStream& operator=(const HttpEventStream&) = delete;

  // Waits for network activity (or the context's end) and passes on the
  // bytes that arrived. False once the answer has ended; an error when the
  // exchange failed, the data handler refused bytes or the context ended.
  core::Result<bool> Step();

  // The answer's HTTP status.
  long HttpStatus() const;

  struct State;

 private:
  explicit HttpEventStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A model client's error of this endpoint: text (with secret masked) plus
// the failure record. Used by the drivers for faults of the streamed
// content.
core::Error ModelFailure(const ModelHttpRequest& request, long http_status, std::string text);

// text without secret (every occurrence masked), cut to max_bytes at a
// character boundary with "…" added when cut.
std::string ProviderText(std::string_view text, std::string_view secret, std::size_t max_bytes = 300);

}  // namespace talveron::agent::model
