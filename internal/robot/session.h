// One live pilot session and the commands waiting for it.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/robot/bounded_queue.h"
#include "internal/store/robots.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron::robot {

// Commands queued for one pilot before its writer sends them.
inline constexpr size_t kPilotCommandQueueSize = 128;

// The skill commands that a new session of the same pilot makes void.
inline constexpr std::string_view kSkillCommandTypes[] = {"skill.install", "skill.enable", "skill.disable",
                                                          "skill.uninstall"};
bool IsSkillCommandType(std::string_view type);

// One command to a pilot: the downlink message of the pilot protocol.
using PilotCommand = pilotproto::PilotCommand;

// How long a command stays pending without an acknowledgement.
inline constexpr core::Duration kPendingCommandLifetime = std::chrono::minutes(10);

// An acknowledgement as delivered to a sender that waits for it.
struct CommandAck {
  bool ok = false;
  std::string error;
  core::Json result;  // null when the pilot sent none
};
using CommandAckQueue = BoundedQueue<CommandAck>;

// A command sent and not yet acknowledged.
struct PendingCommand {
  std::string pilot_instance_id;
  PilotCommand command;
  core::Time sent_at;
  std::shared_ptr<CommandAckQueue> waiter;  // absent when nobody waits
};

using PilotCommandQueue = BoundedQueue<PilotCommand>;

// One registration of a pilot. The robot service guards `pilot` with its
// lock; the queue and the closed signal are safe on their own.
struct PilotSession {
  store::RobotPilot pilot;  // the session's current copy of the record
  std::shared_ptr<PilotCommandQueue> send = std::make_shared<PilotCommandQueue>(kPilotCommandQueueSize);
  std::stop_source closed_source;

  // Raised once by Close; waiters watch it.
  std::stop_token Closed() const { return closed_source.get_token(); }
  bool IsClosed() const { return closed_source.stop_requested(); }
  // Idempotent.
  void Close() { closed_source.request_stop(); }
};

}  // namespace talveron::robot
