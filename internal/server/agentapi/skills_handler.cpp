/*
 * Answers read-only requests for skills: the sorted list, one skill in full, and the content of
 * one resource file. The store is fetched through the SkillStoreFunc in every request and held by
 * a shared pointer while it is being read, so a replaced store stays alive until that use ends.
 * The two routes that name a skill go through FindSkill, which writes the 404 itself, and then ask
 * the skill library for its resources. SkillTags supplies the tags shown in the list.
 */
#include "internal/server/agentapi/skills_handler.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "internal/skill/resources.h"
#include "internal/skill/skill.h"
#include "internal/skill/skill_store.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::server::agentapi {

namespace {

// The skill of that name in the store in force; answers 404 when there is
// none.
std::optional<skill::Skill> FindSkill(http::ResponseWriter& w, const SkillStoreFunc& skills, const std::string& name) {
  // Both levels can be absent: calling an empty std::function would throw, and a set one may still
  // return null. Either case ends in the same 404 as an unknown name.
  std::shared_ptr<const skill::SkillStore> store = skills ? skills() : nullptr;
  std::optional<skill::Skill> found = store ? store->Get(name) : std::nullopt;
  if (!found) http::WriteError(w, 404, "SKILL_NOT_FOUND", "技能不存在: " + name);
  return found;
}

// Repeats are compared after trimming and with letter case, so " go" repeats "go" but "Go" is a
// second tag. The search is linear, which keeps first-seen order without a separate set.
void AddTag(std::vector<std::string>& tags, std::string_view raw) {
  std::string_view tag = core::TrimUnicodeSpace(raw);
  if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) return;
  tags.emplace_back(tag);
}

}  // namespace

std::vector<std::string> SkillTags(const core::Json* extensions) {
  std::vector<std::string> tags;
  if (extensions == nullptr || !extensions->is_object()) return tags;
  auto it = extensions->find("tags");
  if (it == extensions->end()) return tags;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    size_t start = 0;
    // For "a, b,,a" the pieces are "a", " b", "" and "a", which leaves the tags a and b. After a
    // trailing comma start equals the text's length; substr allows that and yields an empty piece,
    // which AddTag drops.
    while (true) {
      size_t comma = text.find(',', start);
      AddTag(tags,
             std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (it->is_array()) {
    // List elements are not split at commas: ["a,b"] gives the single tag "a,b", while the plain
    // text "a,b" gives two.
    for (const auto& item : *it) {
      if (item.is_string()) AddTag(tags, item.get_ref<const std::string&>());
    }
  }
  return tags;
}

void SkillsHandler::HandleListSkills(http::ResponseWriter& w, http::Request&) {
  std::shared_ptr<const skill::SkillStore> store = skills_ ? skills_() : nullptr;
  std::vector<skill::Skill> list = store ? store->List() : std::vector<skill::Skill>{};
  // Byte order puts upper case before lower case, so "Zeta" comes before "alpha". The sort is not
  // stable, so entries equal in both category and name have no fixed order.
  std::sort(list.begin(), list.end(), [](const skill::Skill& a, const skill::Skill& b) {
    return a.category != b.category ? a.category < b.category : a.name < b.name;
  });
  core::Json skills = core::Json::array();
  for (const auto& s : list) {
    core::Json view = core::Json::object();
    view["name"] = s.name;
    view["category"] = s.category;
    view["description"] = s.description;
    view["when_to_use"] = s.when_to_use;
    if (auto tags = SkillTags(s.extensions.get()); !tags.empty()) view["tags"] = std::move(tags);
    skills.push_back(std::move(view));
  }
  core::Json body = core::Json::object();
  body["skills"] = std::move(skills);
  http::WriteJSON(w, 200, body);
}

void SkillsHandler::HandleGetSkill(http::ResponseWriter& w, http::Request& r) {
  auto found = FindSkill(w, skills_, r.Param("name"));
  // FindSkill has already sent the 404, so only the return is left to do.
  if (!found) return;
  // Runs before the answer is built: if the files can't be listed, the whole request fails instead
  // of showing a skill with no resources.
  auto resources = skill::ListResources(*found);
  if (!resources) {
    http::WriteError(w, 500, "SKILL_RESOURCES_UNAVAILABLE", resources.error().Message());
    return;
  }
  core::Json detail = core::Json::object();
  detail["name"] = found->name;
  detail["category"] = found->category;
  detail["description"] = found->description;
  detail["when_to_use"] = found->when_to_use;
  detail["body"] = found->body;
  // The pointer is tested first because it may be null. An empty object or a value that is not an
  // object is left out like a missing one.
  if (found->extensions && found->extensions->is_object() && !found->extensions->empty()) {
    detail["extensions"] = *found->extensions;
  }
  core::Json list = core::Json::array();
  for (const auto& info : *resources) list.push_back(skill::ToJson(info));
  detail["resources"] = std::move(list);
  core::Json body = core::Json::object();
  body["skill"] = std::move(detail);
  http::WriteJSON(w, 200, body);
}

void SkillsHandler::HandleGetSkillResource(http::ResponseWriter& w, http::Request& r) {
  auto found = FindSkill(w, skills_, r.Param("name"));
  if (!found) return;
  // The path goes on exactly as the router matched it. The rules for paths, size and text belong
  // to ReadResource; this handler only maps its errors to answers.
  auto read = skill::ReadResource(*found, r.Param("*"));
  if (!read) {
    // The recognised kinds get a fixed text, and only the last branch sends the error's own
    // message. A new error kind therefore shows up as a 500 until it gets a branch here.
    const core::Error& err = read.error();
    if (skill::IsResourceNotFound(err)) {
      http::WriteError(w, 404, "SKILL_RESOURCE_NOT_FOUND", "技能资源不存在");
    } else if (core::Is(err, skill::ErrInvalidResourcePath)) {
      http::WriteError(w, 400, "SKILL_RESOURCE_PATH_INVALID", "技能资源路径非法");
    } else if (core::Is(err, skill::ErrResourceTooLarge)) {
      http::WriteError(w, 413, "SKILL_RESOURCE_TOO_LARGE", "技能资源超过预览上限");
    } else if (core::Is(err, skill::ErrResourceNotText)) {
      http::WriteError(w, 415, "SKILL_RESOURCE_NOT_TEXT", "技能资源不是文本文件");
    } else {
      http::WriteError(w, 500, "SKILL_RESOURCE_UNAVAILABLE", err.Message());
    }
    return;
  }
  core::Json body = core::Json::object();
  body["resource"] = skill::ToJson(read->info);
  // Moved to spare a copy of the file's text, so read->content must not be used after this line.
  body["content"] = std::move(read->content);
  http::WriteJSON(w, 200, body);
}

// As the routes capture h by reference, the handler must live as long as they can be called. The
// names {name} and * are the keys the handlers pass to r.Param, so both sides have to change
// together.
api::RouteModule SkillRoutes(SkillsHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    http::Group skills = api.Sub("/skills");
    skills.Get("", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListSkills(w, r); });
    skills.Get("/{name}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetSkill(w, r); });
    skills.Get("/{name}/resources/*",
               [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetSkillResource(w, r); });
  };
}

}  // namespace talveron::server::agentapi
