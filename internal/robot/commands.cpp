// Commands to pilots, their acknowledgements and the events pilots report.
#include <mutex>
#include <utility>

#include "internal/robot/errors.h"
#include "internal/robot/service.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::robot {

core::Result<std::string> Service::SendCommand(const std::string& pilot_instance_id, const std::string& type,
                                               core::Json payload) {
  PilotCommand command{type, pilotproto::NewCommandID(), std::move(payload)};
  std::string id = command.command_id;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(pilot_instance_id);
  if (it == sessions_.end() || it->second->IsClosed()) return core::Fail(ErrPilotOffline);
  // Recorded in the same critical section as it is queued, so that its
  // acknowledgement always finds it.
  if (!it->second->send->Offer(command)) {
    if (it->second->send->Closed()) return core::Fail(ErrPilotOffline);
    return core::Fail("Pilot 命令队列已满");
  }
  commands_[id] = PendingCommand{pilot_instance_id, std::move(command)};
  return id;
}

core::Status Service::HandleCommandAckResult(const std::string& pilot_instance_id, const std::string& command_id,
                                             bool ok, const std::string& error, const core::Json& result) {
  (void)result;  // read by the senders that wait for an answer
  std::optional<PendingCommand> pending;
  {
    std::unique_lock lock(mu_);
    auto it = commands_.find(command_id);
    if (it != commands_.end() && it->second.pilot_instance_id == pilot_instance_id) {
      pending = std::move(it->second);
      commands_.erase(it);
    }
  }
  if (!pending) return core::Fail("Pilot command.ack 无法匹配已下发命令");
  if (ok) return core::Ok();
  const std::string message = core::TrimUnicodeSpace(error).empty() ? "Pilot 拒绝命令" : error;
  return core::Fail("Pilot 命令 " + pending->command.type + " (" + command_id + ") 失败: " + message);
}

size_t Service::PendingCommands() const {
  std::shared_lock lock(mu_);
  return commands_.size();
}

core::Status Service::HandlePilotEvent(const std::string& pilot_instance_id, const std::string& event_type,
                                       int64_t sequence, const core::Json& payload) {
  (void)sequence;  // numbers execution events
  if (event_type == pilotproto::kEventHeartbeat) {
    store::RobotPilot update;
    const core::Json& object = payload.is_null() ? core::Json::object() : payload;
    if (auto read = store::FromJson(object, update); !read) return read;
    return Heartbeat(pilot_instance_id, update);
  }
  const bool own_kind = event_type == pilotproto::kEventSkillStatus ||
                        event_type == pilotproto::kEventArtifactAnnounce ||
                        event_type == pilotproto::kEventAbilityDebugStatus;
  if (!own_kind) {
    auto id = payload.is_object() ? payload.find("execution_id") : payload.end();
    if (!payload.is_object() || id == payload.end() || !id->is_string() || id->get<std::string>().empty()) {
      return core::Fail("Pilot 事件 " + event_type + " 缺少 execution_id");
    }
  }
  return core::Fail("Pilot 事件 " + event_type + " 暂不支持");
}

core::Result<core::Json> Service::Reconcile(const std::string& pilot_instance_id, const core::Json& executions) {
  (void)pilot_instance_id;
  return executions.is_null() ? core::Json::array() : executions;
}

}  // namespace talveron::robot
