// "skill.status": a pilot's report of one of its skills.
#include <string>

#include "internal/robot/service.h"
#include "internal/store/robot_pilots.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::robot {

core::Status Service::HandleSkillStatus(const std::string& pilot_instance_id, const core::Json& payload) {
  // The report, stamped with the reporting pilot and now.
  store::RobotPilotSkill skill;
  if (auto read = store::FromJson(payload.is_null() ? core::Json::object() : payload, skill); !read) return read;
  if (core::TrimSpace(skill.name).empty() || core::TrimSpace(skill.version).empty()) {
    return core::Fail("Pilot 事件 skill.status 缺少 name 或 version");
  }
  skill.pilot_instance_id = pilot_instance_id;
  skill.updated_at = Now();
  if (auto saved = pilots_.SaveRobotPilotSkill(skill); !saved) return saved;

  // The pilot's skill catalog has changed.
  auto pilot = pilots_.GetRobotPilot(pilot_instance_id);
  if (!pilot) return core::Fail(pilot.error());
  pilot->skill_catalog_revision++;
  pilot->revision++;
  pilot->last_seen_at = Now();
  if (auto saved = pilots_.SaveRobotPilot(*pilot); !saved) return saved;
  {
    core::MutexLock lock(mu_);
    if (auto it = sessions_.find(pilot_instance_id); it != sessions_.end()) it->second->pilot = *pilot;
  }

  const bool enabled = skill.status == "installed" && skill.enabled;
  PublishPilotView(enabled ? "skill.enabled" : "skill." + skill.status, "robot", *pilot);
  if (enabled) NotifyRobotAvailable(*pilot);
  // The pilot's skills moved: bring them one step closer to the desired ones.
  StartDesiredSkillPass(pilot->robot_id);
  return core::Ok();
}

}  // namespace talveron::robot
