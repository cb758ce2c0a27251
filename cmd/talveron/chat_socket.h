// One WebSocket client connection (ws or wss) for the chat: opened with a
// time limit, read by a reader task on the connection's own I/O thread,
// written by one other thread at a time, closed with a normal closure.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::cli {

// Receives what the reader task reads; called on the connection's I/O
// thread, one call at a time.
class DownlinkSink {
 public:
  virtual ~DownlinkSink() = default;
  // One whole text or binary message.
  virtual void OnMessage(std::string_view message) = 0;
  // Reading ended: the peer or this side closed the connection, it broke,
  // or a message was larger than the limit. Called once, last.
  virtual void OnEnd(const core::Error& why) = 0;
};

class ChatConnection {
 public:
  struct Options {
    core::Duration dial_limit = std::chrono::seconds(10);  // connection, TLS and upgrade together
    size_t max_message_bytes = 1024 * 1024;                // a larger message ends the connection
  };

  // Opens a ws:// or wss:// address (path and query included). wss checks
  // the server's certificate and name against the system's trust store,
  // or the file and folder that SSL_CERT_FILE and SSL_CERT_DIR name.
  // Error texts never show the address.
  static core::Result<std::unique_ptr<ChatConnection>> Dial(const std::string& address, const Options& options);

  // Closes the socket at once if Close was not called, and waits for the
  // I/O thread.
  ~ChatConnection();
  ChatConnection(const ChatConnection&) = delete;
  ChatConnection& operator=(const ChatConnection&) = delete;

  // Starts the reader task; sink must outlive the connection. Once only.
  void StartReading(DownlinkSink* sink);

  // Writes one text message within limit; after a failed or timed-out
  // write, or once reading has ended, the connection is unusable and every
  // later write fails.
  core::Status WriteText(std::string text, core::Duration limit);

  // Sends the normal closure (1000, no reason) and waits up to limit for
  // the peer's answer, then drops the socket; returns once the reader task
  // (if started) has ended.
  void Close(core::Duration limit);

  struct Impl;

 private:
  explicit ChatConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talveron::cli
