// Commands to pilots, their acknowledgements and the events pilots report.
#include <optional>
#include <string_view>
#include <utility>

#include "internal/robot/errors.h"
#include "internal/robot/execution_status.h"
#include "internal/robot/service.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::robot {

namespace {

// The payload's string value at key; empty when absent or not a string.
std::string PayloadString(const core::Json& payload, const char* key) {
  // SendCommand passes payloads on without checking them, null ones included, so each reader of a
  // payload starts with this test.
  if (!payload.is_object()) return "";
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : "";
}

// The execution a refused "execution.start" names: its "execution" entry's
// "id", else its "execution_id".
std::string StartedExecutionID(const core::Json& payload) {
  if (!payload.is_object()) return "";
  auto it = payload.find("execution");
  if (it == payload.end() || !it->is_object()) return "";
  std::string id = PayloadString(*it, "id");
  // {"execution": {"execution_id": "e1"}} gives "e1", and so does {"execution": {"id": "e1"}}. An
  // "execution_id" beside "execution" at the top level is not read here, unlike in the payload of
  // "execution.stop".
  return id.empty() ? PayloadString(*it, "execution_id") : id;
}

}  // namespace

// The caller holds mu_. There is no timer: senders and HandleCommandAckResult sweep before they
// use commands_. Awaited commands are spared at any age, since SendCommandAndWait removes its own
// entry when it gives up. An entry lapses at exactly kPendingCommandLifetime, not just after it.
void Service::SweepCommandsLocked(core::Time now) {
  std::erase_if(commands_, [&](const auto& entry) {
    return !entry.second.waiter && now.Sub(entry.second.sent_at) >= kPendingCommandLifetime;
  });
}

// The caller holds mu_ from the sweep through to the record. A refusal leaves commands_ untouched,
// so a failed send needs no clean-up. A null waiter marks a command whose acknowledgement the
// service handles itself.
core::Status Service::QueueCommandLocked(const std::string& pilot_instance_id, PilotCommand command,
                                         std::shared_ptr<CommandAckQueue> waiter) {
  auto it = sessions_.find(pilot_instance_id);
  if (it == sessions_.end() || it->second->IsClosed()) return core::Fail(ErrPilotOffline);
  // Recorded in the same critical section as it is queued, so that its
  // acknowledgement always finds it.
  if (!it->second->send->Offer(command)) {
    // Offer refuses both a closed queue and a full one. A session can close between the check
    // above and the offer, so the closed case is told apart here and reported as an offline pilot.
    if (it->second->send->Closed()) return core::Fail(ErrPilotOffline);
    return core::Fail("Pilot 命令队列已满");
  }
  // Copied first because the assignment below evaluates its right side first, which moves command
  // away before the key would be read.
  std::string id = command.command_id;
  commands_[id] = PendingCommand{pilot_instance_id, std::move(command), Now(), std::move(waiter)};
  return core::Ok();
}

void Service::RemoveCommand(const std::string& command_id) {
  core::MutexLock lock(mu_);
  commands_.erase(command_id);
}

// Returns the command's id as soon as it is queued. The pilot's answer arrives later through
// HandleCommandAckResult, which also applies a refusal to the stored skill or execution.
core::Result<std::string> Service::SendCommand(const std::string& pilot_instance_id, const std::string& type,
                                               core::Json payload) {
  PilotCommand command{type, pilotproto::NewCommandID(), std::move(payload)};
  std::string id = command.command_id;
  core::MutexLock lock(mu_);
  SweepCommandsLocked(Now());
  if (auto queued = QueueCommandLocked(pilot_instance_id, std::move(command), nullptr); !queued) {
    return core::Fail(queued.error());
  }
  return id;
}

// Blocks until the pilot answers, ctx ends or the session closes. The answer goes to the caller
// alone: a refusal becomes this call's error and changes no stored skill or execution, unlike one
// of a command sent by SendCommand.
core::Result<core::Json> Service::SendCommandAndWait(const core::Context& ctx, const std::string& pilot_instance_id,
                                                     const std::string& type, core::Json payload) {
  PilotCommand command{type, pilotproto::NewCommandID(), std::move(payload)};
  const std::string id = command.command_id;
  auto waiter = std::make_shared<CommandAckQueue>(1);
  std::stop_token closed;
  {
    core::MutexLock lock(mu_);
    SweepCommandsLocked(Now());
    if (auto queued = QueueCommandLocked(pilot_instance_id, std::move(command), waiter); !queued) {
      return core::Fail(queued.error());
    }
    // Taken under the same lock as the queueing, while the session is certain to be in the map.
    // The token stays usable after the lock is released, even if the session is removed meanwhile.
    // If the session has already ended by the time the callback below is built, the callback runs
    // at once, so the end is not missed.
    closed = sessions_.at(pilot_instance_id)->Closed();
  }
  // The end of the session closes the waiter so that Receive returns.
  std::stop_callback on_close(closed, [waiter] { waiter->Close(); });
  std::optional<CommandAck> ack = waiter->Receive(ctx);
  if (!ack) {
    // The sweep skips entries with a waiter, so without this one would stay in commands_ for good.
    // An acknowledgement that arrives later then matches nothing.
    RemoveCommand(id);
    // Receive gives nothing both when ctx ends and when the waiter is closed. The context's error
    // takes precedence; otherwise the session has ended.
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Fail(ErrPilotOffline);
  }
  if (!ack->ok) return core::Fail(ack->error);
  return std::move(ack->result);
}

// The command type plays no part in the match: while an install of "a" version "1" is unanswered,
// a disable of the same pair returns the install's id with queued false. The pair is free again
// once the pending command is acknowledged or swept. Search and queueing share one lock, so two
// callers cannot both find nothing and send twice.
core::Result<Service::SkillCommandSent> Service::SendSkillCommandOnce(const std::string& pilot_instance_id,
                                                                      const std::string& type, core::Json payload) {
  // Both are read before the payload is moved into the command.
  const std::string name = PayloadString(payload, "name");
  const std::string version = PayloadString(payload, "version");
  PilotCommand command{type, pilotproto::NewCommandID(), std::move(payload)};
  core::MutexLock lock(mu_);
  SweepCommandsLocked(Now());
  auto session = sessions_.find(pilot_instance_id);
  // Checked before the search because pending commands outlive their session. Otherwise a leftover
  // entry would be returned as if an offline pilot were about to answer it.
  if (session == sessions_.end() || session->second->IsClosed()) return core::Fail(ErrPilotOffline);
  for (const auto& [id, pending] : commands_) {
    if (pending.pilot_instance_id == pilot_instance_id && IsSkillCommandType(pending.command.type) &&
        pending.command.payload.is_object() && PayloadString(pending.command.payload, "name") == name &&
        PayloadString(pending.command.payload, "version") == version) {
      return SkillCommandSent{id, false};
    }
  }
  SkillCommandSent sent{command.command_id, true};
  if (auto queued = QueueCommandLocked(pilot_instance_id, std::move(command), nullptr); !queued) {
    return core::Fail(queued.error());
  }
  return sent;
}

core::Status Service::HandleCommandAckResult(const std::string& pilot_instance_id, const std::string& command_id,
                                             bool ok, const std::string& error, const core::Json& result) {
  // The entry is moved out and erased under the lock, so of two acknowledgements for one id only
  // the first finds it. The store calls and events that follow run without this lock. An id sent
  // to another pilot counts as unknown and its entry stays.
  std::optional<PendingCommand> pending;
  {
    core::MutexLock lock(mu_);
    SweepCommandsLocked(Now());
    auto it = commands_.find(command_id);
    if (it != commands_.end() && it->second.pilot_instance_id == pilot_instance_id) {
      pending = std::move(it->second);
      commands_.erase(it);
    }
  }
  if (!pending) return core::Fail("Pilot command.ack 无法匹配已下发命令");
  if (pending->waiter) {
    // Capacity 1 and one acknowledgement: never refused but by a waiter
    // that has already given up.
    (void)pending->waiter->Offer(CommandAck{ok, error, result});
    return core::Ok();
  }
  if (ok) {
    // A skill command done: the robot may need the next step.
    if (IsSkillCommandType(pending->command.type)) {
      if (auto pilot = pilots_.GetRobotPilot(pilot_instance_id); pilot) {
        StartDesiredSkillPass(pilot->robot_id);
      }
    }
    return core::Ok();
  }
  const std::string message = core::TrimUnicodeSpace(error).empty() ? "Pilot 拒绝命令" : error;
  // A failure to store the rejection is returned in place of the refusal. When storing succeeds
  // the call still fails, with the pilot's message, so Ok for an unawaited command means that the
  // pilot accepted it.
  if (auto applied = ApplyRejection(pilot_instance_id, pending->command, message); !applied) return applied;
  return core::Fail("Pilot 命令 " + pending->command.type + " (" + command_id + ") 失败: " + message);
}

// Carries a refusal over to what the command was about: a skill command saves a failed skill
// report, a start or stop ends its execution. Payloads without an execution id and other command
// types change nothing and return Ok.
core::Status Service::ApplyRejection(const std::string& pilot_instance_id, const PilotCommand& command,
                                     const std::string& message) {
  const core::Json& payload = command.payload;
  if (!payload.is_object()) return core::Ok();
  if (IsSkillCommandType(command.type)) {
    store::RobotPilotSkill skill;
    skill.pilot_instance_id = pilot_instance_id;
    skill.name = PayloadString(payload, "name");
    skill.version = PayloadString(payload, "version");
    skill.enabled = false;
    skill.status = "failed";
    skill.error = message;
    skill.updated_at = Now();
    return pilots_.SaveRobotPilotSkill(skill);
  }
  if (command.type == "execution.stop") {
    const std::string id = PayloadString(payload, "execution_id");
    return id.empty() ? core::Ok() : InterruptRejectedStop(pilot_instance_id, id, message);
  }
  if (command.type == "execution.start") {
    const std::string id = StartedExecutionID(payload);
    return id.empty() ? core::Ok() : FailRejectedExecution(pilot_instance_id, id, message);
  }
  return core::Ok();
}

core::Status Service::FailRejectedExecution(const std::string& pilot_instance_id, const std::string& execution_id,
                                            const std::string& message) {
  return EndRejectedExecution(pilot_instance_id, execution_id, message, false);
}

core::Status Service::InterruptRejectedStop(const std::string& pilot_instance_id, const std::string& execution_id,
                                            const std::string& message) {
  return EndRejectedExecution(pilot_instance_id, execution_id, message, true);
}

core::Status Service::EndRejectedExecution(const std::string& pilot_instance_id, const std::string& execution_id,
                                           const std::string& message, bool stop) {
  auto exec = executions_.GetRobotExecution(execution_id);
  if (!exec) return core::Fail(exec.error());
  // A late refusal must not overwrite an execution that has already ended, nor one that belongs to
  // another pilot. Both count as handled.
  if (exec->pilot_instance_id != pilot_instance_id || !ActiveExecutionStatus(exec->status)) return core::Ok();
  exec->status = stop ? store::kExecutionInterrupted : store::kExecutionFailed;
  exec->error = core::Json{{"code", stop ? "PILOT_STOP_REJECTED" : "PILOT_START_REJECTED"}, {"message", message}};
  // Raised before the save, so the stored record, the published events and the observers carry the
  // same revision.
  exec->revision++;
  exec->updated_at = Now();
  if (auto saved = executions_.SaveRobotExecution(*exec); !saved) return saved;

  if (auto pilot = pilots_.GetRobotPilot(pilot_instance_id); pilot) {
    // A refused stop marks the robot interrupted whatever its current execution is. A refused
    // start frees the pilot only if it names that execution: if "e1" is refused while "e2" is
    // current, the robot stays busy with "e2".
    if (stop) {
      SetPilotInterrupted(execution_id, *pilot);
    } else if (pilot->current_execution_id == execution_id) {
      SetPilotExecution("", *pilot);
    }
  }
  const std::string event_type = stop ? "robot.execution.interrupted" : "robot.execution.failed";
  const core::Json payload = exec->error;  // a deep copy
  PublishExecution(event_type, payload, *exec);
  return NotifyExecutionChanged(core::Context::Background(), *exec, event_type, payload);
}

void Service::PublishExecution(const std::string& event_type, const core::Json& payload,
                               const store::RobotExecution& execution) {
  // Stays 0 for a payload without a numeric "sequence", such as the rejection errors above. Whole
  // numbers are read exactly; others go through double and lose their fraction, so 3.7 becomes 3.
  int64_t sequence = 0;
  if (payload.is_object()) {
    auto it = payload.find("sequence");
    if (it != payload.end() && it->is_number_integer()) {
      sequence = it->get<int64_t>();
    } else if (it != payload.end() && it->is_number()) {
      sequence = static_cast<int64_t>(it->get<double>());
    }
  }
  // Used twice: copied into the project event, which also carries the event itself, then moved
  // into the device event, which carries the execution alone.
  core::Json record = store::ToJson(execution);
  core::Json event = {
      {"type", event_type}, {"sequence", sequence}, {"payload", payload}, {"created_at", Now().FormatRFC3339Nano()}};
  events_.PublishRobotEvent(execution.project_id, "robot_execution", execution.id, event_type, execution.revision,
                            core::Json{{"execution", record}, {"event", std::move(event)}});
  PublishDevice("robot_execution", execution.id, event_type, execution.revision,
                core::Json{{"execution", std::move(record)}});
  // Every saved change is published: the waits for an execution wake here.
  execution_changes_.Notify();
}

// Counts awaited commands too, and does not sweep, so a lapsed command is included until the next
// send or acknowledgement.
size_t Service::PendingCommands() const {
  core::ReaderLock lock(mu_);
  return commands_.size();
}

core::Status Service::HandlePilotEvent(const std::string& pilot_instance_id, const std::string& event_type,
                                       int64_t sequence, const core::Json& payload) {
  if (event_type == pilotproto::kEventHeartbeat) {
    store::RobotPilot update;
    // A heartbeat without a payload is read as an empty object. The conditional makes a temporary,
    // which the reference keeps alive to the end of the block.
    const core::Json& object = payload.is_null() ? core::Json::object() : payload;
    if (auto read = store::FromJson(object, update); !read) return read;
    return Heartbeat(pilot_instance_id, update);
  }
  if (event_type == pilotproto::kEventSkillStatus) return HandleSkillStatus(pilot_instance_id, payload);
  if (event_type == pilotproto::kEventArtifactAnnounce) return AnnounceArtifact(pilot_instance_id, payload);
  if (event_type == pilotproto::kEventAbilityDebugStatus) {
    return HandleAbilityDebugStatus(pilot_instance_id, payload);
  }
  // Each type not named above is taken for an execution event. This is the only branch that passes
  // the sequence on.
  return HandleExecutionEvent(pilot_instance_id, event_type, sequence, payload);
}

}  // namespace talveron::robot
