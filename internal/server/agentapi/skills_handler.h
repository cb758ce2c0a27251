// The skill routes: the skills agents can use, one skill with its resource
// files, and the text of one resource file. The skill store is asked for
// on every request, so a store that a configuration reload made is seen by
// the next request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/json_fwd.h"

namespace talveron::skill {
class SkillStore;
}

namespace talveron::server::agentapi {

// The skill store in force, or none (the server runs without skills).
using SkillStoreFunc = std::function<std::shared_ptr<const skill::SkillStore>()>;

// The tags of a skill from its extra front matter keys: the value of
// "tags", a list (its text elements) or one text split at every ",";
// each trimmed, empty ones and repeats dropped, in first-seen order.
// Anything else gives no tags.
std::vector<std::string> SkillTags(const core::Json* extensions);

class SkillsHandler {
 public:
  explicit SkillsHandler(SkillStoreFunc skills) : skills_(std::move(skills)) {}

  // GET /skills: 200 {"skills": [{"name", "category", "description",
  // "when_to_use", "tags" (left out when none)}]}, sorted by category, then
  // name (byte order); {"skills": []} without a skill store.
  void HandleListSkills(http::ResponseWriter& w, http::Request& r);
  // GET /skills/{name}: 200 {"skill": {"name", "category", "description",
  // "when_to_use", "body", "extensions" (left out when none), "resources"}}.
  // No such skill (or no store): 404 SKILL_NOT_FOUND "技能不存在: <name>";
  // the resource files cannot be listed: 500 SKILL_RESOURCES_UNAVAILABLE
  // with the failure's text.
  void HandleGetSkill(http::ResponseWriter& w, http::Request& r);
  // GET /skills/{name}/resources/<path>: 200 {"resource", "content"}.
  // Refusals, tested in this order: SKILL_NOT_FOUND (404); the file or the
  // skill folder missing, 404 SKILL_RESOURCE_NOT_FOUND "技能资源不存在"; a path
  // outside the resource roots or the skill, or no regular file, 400
  // SKILL_RESOURCE_PATH_INVALID "技能资源路径非法"; above 1 MiB, 413
  // SKILL_RESOURCE_TOO_LARGE "技能资源超过预览上限"; not UTF-8, 415
  // SKILL_RESOURCE_NOT_TEXT "技能资源不是文本文件"; anything else 500
  // SKILL_RESOURCE_UNAVAILABLE with the failure's text.
  void HandleGetSkillResource(http::ResponseWriter& w, http::Request& r);

 private:
  SkillStoreFunc skills_;
};

// The route module of the routes under "/api/v1/skills".
api::RouteModule SkillRoutes(SkillsHandler& handler);

}  // namespace talveron::server::agentapi
