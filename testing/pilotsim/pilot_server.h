// The server side of the pilot protocol, scripted by a test: a /ws/pilot
// endpoint that checks the bearer credential, records every uplink frame
// and sends the commands the test gives it, and the transfer route
// (/pilot/v1/transfers/...) answering what the test scripted. Pilots under
// test (talveron-pilot's server link) talk to it as to the real server.
//
// It runs on a thread of its own; every wait of the test has a time limit
// so that a frame that never comes fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::pilotsim {

// One frame from the pilot, or the end of its connection.
struct Uplink {
  std::string text;
  bool closed = false;
  int connection = 0;  // which connection (1 for the first accepted one)
};

// One request the transfer route served.
struct TransferRequest {
  std::string method;
  std::string target;
  std::string authorization;
};

class PilotServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port). Upgrades must carry
  // "Authorization: Bearer <credential>".
  static core::Result<std::unique_ptr<PilotServer>> Start(std::string credential, uint16_t port = 0);
  ~PilotServer();
  PilotServer(const PilotServer&) = delete;
  PilotServer& operator=(const PilotServer&) = delete;

  uint16_t port() const;
  std::string ws_url() const;    // ws://127.0.0.1:<port>/ws/pilot
  std::string http_url() const;  // http://127.0.0.1:<port>

  // What GET <target> answers (404 "传输不存在或已经失效" unless set).
  void SetTransfer(const std::string& target, int status, std::string body);
  // What GET <target> answers, as raw bytes (status line, headers, body):
  // for answers the route would never build itself.
  void SetRawTransfer(const std::string& target, std::string raw);
  std::vector<TransferRequest> Transfers() const;
  // The Authorization header of every upgrade request, refused ones too.
  std::vector<std::string> UpgradeAuthorizations() const;
  // The number of accepted pilot connections so far.
  int Connections() const;

  // The next frame of any connection within limit; nothing when none came.
  std::optional<Uplink> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Frames until one whose JSON "type" is type (and, for "event" frames,
  // whose "event_type" is event_type when given); the ones passed over are
  // dropped. Nothing when the limit passes first.
  std::optional<Uplink> NextOfType(const std::string& type, const std::string& event_type = "",
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends text on the newest connection.
  core::Status Send(const std::string& text);
  // Sends a command ({"type", "command_id", "payload" when not null}).
  core::Status SendCommand(const std::string& type, const std::string& command_id, const std::string& payload_json);
  // Closes the newest connection with the code and reason.
  void CloseConnection(int code = 1000, const std::string& reason = "");

 private:
  PilotServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talveron::pilotsim
