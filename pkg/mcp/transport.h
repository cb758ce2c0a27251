// The carrier of protocol messages between the client and one server.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::mcp {

// Takes the messages a transport receives. Called from the transport's own
// thread (stdio, the HTTP listening stream) or from inside Send (HTTP
// answers).
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // One message as received (JSON text). An error means the text is not a
  // message of the protocol; the transport then fails what it was doing.
  virtual core::Status Deliver(std::string_view text) = 0;
  // A message could not be received (malformed framing, oversized). The
  // requests waiting for answers fail with err.
  virtual void Fail(const core::Error& err) = 0;
  // The connection has ended; no message follows. Waiting requests fail
  // with err, which wraps ErrConnectionClosed.
  virtual void Closed(const core::Error& err) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Starts receiving into sink, which must outlive the transport.
  virtual core::Status Start(MessageSink* sink) = 0;

  // Sends one message (JSON text). For a request, answered tells whether its
  // answer has been delivered; a transport whose answers come back on the
  // sending call (HTTP) stops reading once it has. For other messages
  // answered is empty.
  virtual core::Status Send(const core::Context& ctx, std::string_view message,
                            const std::function<bool()>& answered) = 0;

  // Whether a request's answer arrives before Send returns (HTTP), so that
  // a request still unanswered then will never be answered.
  virtual bool AnswersOnSend() const = 0;

  // Called once the protocol's initialisation is done, with the protocol
  // version agreed on.
  virtual void Initialized(std::string_view protocol_version) = 0;

  // Ends the connection and everything it started; waits for its threads.
  // Safe to call more than once.
  virtual void Close() = 0;
};

}  // namespace talveron::mcp
