// A fake pilot: connects to /ws/pilot with a credential, sends the uplink
// messages it is told to, reads the server's commands and answers each
// with an acknowledgement chosen per command type (ok, rejected with a
// text, or withheld), and reports its executions when the server asks for
// a reconciliation.
//
// Blocking calls on a connection of its own; every read has a time limit
// so that a test that expects a frame that never comes fails instead of
// hanging.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron::pilotsim {

// How the pilot answers a command.
struct AckRule {
  enum class Kind { kOk, kRejected, kWithheld };
  Kind kind = Kind::kOk;
  std::string error;  // kRejected
  core::Json result;  // kOk; null for none
};

// What one read brought: a downlink frame, or the end of the connection.
struct Downlink {
  std::string text;                                 // the frame as sent (empty when closed)
  std::optional<pilotproto::PilotCommand> command;  // when the frame decodes
  bool closed = false;
  int close_code = 0;  // 0 when the connection ended without a close frame
  std::string close_reason;
  std::string error;  // why reading ended
};

class PilotSim {
 public:
  PilotSim();
  ~PilotSim();
  PilotSim(const PilotSim&) = delete;
  PilotSim& operator=(const PilotSim&) = delete;

  // Opens addr ("host:port") at path with the header "Authorization:
  // <authorization>" (nothing when empty). A refused upgrade fails with
  // "HTTP <status>: <body>" and leaves refused_status/refused_body set.
  core::Status Connect(const std::string& addr, const std::string& authorization,
                       const std::string& path = std::string(pilotproto::kWebSocketPath));
  int refused_status() const { return refused_status_; }
  const std::string& refused_body() const { return refused_body_; }

  // Uplinks.
  core::Status SendText(const std::string& text);
  core::Status Register(const core::Json& pilot, const std::vector<pilotproto::SkillReport>& skills = {});
  core::Status Heartbeat(const core::Json& pilot);
  core::Status Event(const std::string& event_type, int64_t sequence, const core::Json& payload);
  core::Status Ack(const std::string& command_id, bool ok, const std::string& error, const core::Json& result);
  core::Status Reconcile(const core::Json& executions);
  // A text message of n bytes (a JSON object padded with blanks).
  core::Status SendOfSize(size_t n);

  // The answer to commands of type ("*" for every type without a rule of
  // its own); every command is answered ok by default.
  void SetAckRule(const std::string& type, AckRule rule);
  // The executions reported when the server sends "reconcile.request"
  // (before its acknowledgement); an empty list by default.
  void SetReconcileReport(core::Json executions);

  // Reads the next frame within limit. A command is answered by the rules
  // (after a "reconcile" report for "reconcile.request") unless auto_answer
  // is false.
  Downlink Next(std::chrono::milliseconds limit = std::chrono::seconds(10), bool auto_answer = true);
  // Reads until the connection ends (answering commands on the way) and
  // returns the frames read and the end.
  std::vector<Downlink> UntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Closes with 1000.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int refused_status_ = 0;
  std::string refused_body_;
  std::map<std::string, AckRule> rules_;
  core::Json reconcile_report_ = core::Json::array();
};

// The line pilot-sim prints for a downlink: the frame itself, or "close
// <code> <reason>" (code 0 when no close frame came).
std::string DescribeDownlink(const Downlink& d);

}  // namespace talveron::pilotsim
