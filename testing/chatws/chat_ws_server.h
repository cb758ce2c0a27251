// A scripted WebSocket server standing in for talveron-server's "/ws/chat"
// in tests of the chat client: plain or TLS on 127.0.0.1 at a free port, it
// takes one client at a time, records the upgrade request and every message
// the client sends, and sends what the test tells it to (events, replies,
// bad or oversized messages). Every wait has a time limit, so a test that
// expects something that never comes fails instead of hanging.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "pkg/core/error.h"

namespace talveron::chatws {

struct ServerOptions {
  // TLS with this certificate chain and key (PEM); plain when empty.
  std::string cert_pem;
  std::string key_pem;
  // The largest message read from the client.
  size_t max_message_bytes = 4 * 1024 * 1024;
};

// What the client sent, in order, until its connection ended.
struct Received {
  std::string text;    // one message (empty when the connection ended)
  bool ended = false;  // the connection is over
  int close_code = 0;  // the close code the client sent, 0 for none
};

class ChatServer {
 public:
  static core::Result<std::unique_ptr<ChatServer>> Start(ServerOptions options = {});
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:<port>" or "wss://…".
  std::string url() const;

  // Waits for a client's upgrade and returns the request target it asked
  // for (path and query).
  core::Result<std::string> WaitConnected(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends one text message to the connected client.
  core::Status Send(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message the client sent, or the end of its connection.
  core::Result<Received> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes the client's connection with a normal closure.
  core::Status Close(std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct Impl;

 private:
  explicit ChatServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An envelope of the chat protocol as the server sends it.
std::string Envelope(const std::string& channel, const std::string& type, const std::string& payload_json);

}  // namespace talveron::chatws
