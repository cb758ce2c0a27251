// A project's agent and skill bindings and its memory text: read by the
// owner, replaced while the project is writable, each change published.
#include <utility>

#include "internal/server/auth/context.h"
#include "internal/server/http/write.h"
#include "internal/server/projectapi/projects_handler.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::server::projectapi {

namespace {

// 1 << 20 is 1,048,576 bytes. It bounds the whole request body, so the JSON quoting, the escapes
// and the other keys count along with the content. A body of exactly this size still passes,
// because DecodeBody refuses only larger ones.
constexpr int64_t kMemoryBodyLimit = 1 << 20;

struct ReplaceProjectBindingsRequest {
  std::vector<std::string> agent_ids;
  std::vector<std::string> skill_names;
};

struct SaveMemoryRequest {
  std::string content;
  int64_t revision = 0;
};

core::Status FromJson(const core::Json& value, ReplaceProjectBindingsRequest& out) {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  core::JsonFields f(value, "replaceProjectBindingsRequest", options);
  f.TextList("agent_ids", out.agent_ids).TextList("skill_names", out.skill_names);
  return f.Done();
}

core::Status FromJson(const core::Json& value, SaveMemoryRequest& out) {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  core::JsonFields f(value, "saveMemoryRequest", options);
  f.Text("content", out.content).Int("revision", out.revision);
  return f.Done();
}

core::Json BindingsBody(const app::ProjectBindings& bindings) {
  core::Json body = core::Json::object();
  body["bindings"] = ToJson(bindings);
  return body;
}

core::Json MemoryBody(const app::ProjectMemory& memory) {
  core::Json body = core::Json::object();
  body["memory"] = ToJson(memory);
  return body;
}

}  // namespace

void ProjectsHandler::HandleGetProjectBindings(http::ResponseWriter& w, http::Request& r) {
  // When this comes back empty the 404 or 410 has already been written, so the handler must return
  // without writing anything else.
  auto project = OwnedProject(w, r);
  if (!project) return;
  auto bindings = projects_.Bindings(project->id);
  if (!bindings) {
    (void)WriteStoreError(w, core::Fail(bindings.error()));  // always answers an error
    return;
  }
  http::WriteJSON(w, 200, BindingsBody(*bindings));
}

void ProjectsHandler::HandleReplaceProjectBindings(http::ResponseWriter& w, http::Request& r) {
  const std::string project_id = r.Param("id");
  // Checked before the body is decoded, so a project that can't be written is refused whatever the
  // body holds. Its errors come from the WriteV030Error table, so a missing project is
  // RESOURCE_NOT_FOUND here, not PROJECT_NOT_FOUND.
  if (!WritableProject(w, r, project_id)) return;
  ReplaceProjectBindingsRequest req;
  if (!DecodeV030JSON(w, r, [&req](const core::Json& value) { return FromJson(value, req); })) return;

  app::ProjectBindings given;
  given.agent_ids = std::move(req.agent_ids);
  given.skill_names = std::move(req.skill_names);
  // True means an error answer has been written; a successful replace gives false and falls
  // through.
  if (WriteStoreError(w, projects_.ReplaceBindings(r.ctx, project_id, given))) return;
  // Bindings and project are read back after the replace, so the answer and the event show what
  // the store holds, with the project's revision as it stands now, instead of echoing the request.
  auto bindings = projects_.Bindings(project_id);
  if (!bindings) {
    (void)WriteStoreError(w, core::Fail(bindings.error()));  // always answers an error
    return;
  }
  auto project = projects_.Get(project_id);
  if (!project) {
    (void)WriteStoreError(w, core::Fail(project.error()));  // always answers an error
    return;
  }

  core::Json body = core::Json::object();
  body["project"] = ToJson(*project);
  body["bindings"] = ToJson(*bindings);
  ResourceRef ref;
  // The event is filed under the project itself, with the project's id and revision; bindings get
  // no resource type of their own.
  ref.project_id = project->id;
  ref.resource_type = "project";
  ref.resource_id = project->id;
  ref.revision = project->revision;
  // The body is passed by value, so this call works on a copy and the same object can still be
  // sent as the response below.
  PublishResourceEvent(ref, "project.bindings.updated", body);
  http::WriteJSON(w, 200, body);
}

void ProjectsHandler::HandleGetMemory(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  auto memory = projects_.Memory(project->id);
  if (!memory) {
    // OwnedProject has already dealt with missing, foreign and archived projects, so whatever
    // fails here is logged and answered as an internal error without consulting the store error
    // table.
    InternalError(w, "读取 Project Memory 失败", memory.error());
    return;
  }
  http::WriteJSON(w, 200, MemoryBody(*memory));
}

void ProjectsHandler::HandleSaveMemory(http::ResponseWriter& w, http::Request& r) {
  SaveMemoryRequest req;
  // Decoding comes before any look at the project, so a malformed or oversized body gets this 400
  // whoever owns the project. Both cases share the one message.
  if (!DecodeBody(
          w, r, kMemoryBodyLimit, [&req](const core::Json& value) { return FromJson(value, req); },
          "Memory 必须是合法 JSON，内容不能超过 1MB")) {
    return;
  }
  const std::string project_id = r.Param("id");
  // The store checks owner, state and revision in one transaction.
  auto memory = projects_.SaveMemory(auth::UserIDFromContext(r.ctx), project_id, req.content, req.revision);
  if (!memory) {
    (void)WriteStoreError(w, core::Fail(memory.error()));  // always answers an error
    return;
  }
  ResourceRef ref;
  ref.project_id = project_id;
  // The memory has its own resource type but borrows the project's id as its resource id. The
  // revision set below is the memory's, not the project's.
  ref.resource_type = "project_memory";
  ref.resource_id = project_id;
  ref.revision = memory->revision;
  PublishResourceEvent(ref, "memory.updated", MemoryBody(*memory));
  http::WriteJSON(w, 200, MemoryBody(*memory));
}

}  // namespace talveron::server::projectapi
