// The project routes: the caller's projects listed, created, read, renamed,
// archived and activated. Each change is published as a "project.*" event
// after the store accepted it.
#include <charconv>
#include <chrono>
#include <utility>

#include "internal/server/auth/context.h"
#include "internal/server/http/write.h"
#include "internal/server/projectapi/projects_handler.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::server::projectapi {

namespace {

// How long the release of an archived project's simulation may take.
constexpr auto kSimulationReleaseLimit = std::chrono::seconds(15);

// A key missing from the body leaves its field empty, so the handler cannot tell it from "". Of
// the three, name alone must hold something after trimming.
struct CreateProjectRequest {
  std::string name;
  std::string runtime_profile_id;
  std::string preferred_runtime_installation_id;
};

struct UpdateProjectRequest {
  std::string name;
  int64_t revision = 0;
};

struct ArchiveProjectRequest {
  int64_t revision = 0;
};

// Shared by the three decoders below, so a body may spell its keys in any letter case: "Name"
// fills name just as "name" does.
core::JsonFields::Options RequestKeys() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  return options;
}

// A value of the wrong type makes Done fail, which DecodeBody turns into a 400. Whether name is
// blank is left to HandleCreateProject.
core::Status FromJson(const core::Json& value, CreateProjectRequest& out) {
  core::JsonFields f(value, "createProjectRequest", RequestKeys());
  f.Text("name", out.name)
      .Text("runtime_profile_id", out.runtime_profile_id)
      .Text("preferred_runtime_installation_id", out.preferred_runtime_installation_id);
  return f.Done();
}

core::Status FromJson(const core::Json& value, UpdateProjectRequest& out) {
  core::JsonFields f(value, "updateProjectRequest", RequestKeys());
  f.Text("name", out.name).Int("revision", out.revision);
  return f.Done();
}

core::Status FromJson(const core::Json& value, ArchiveProjectRequest& out) {
  core::JsonFields f(value, "archiveProjectRequest", RequestKeys());
  f.Int("revision", out.revision);
  return f.Done();
}

// The revision of an archive request's query: a decimal 64-bit integer with
// an optional sign; anything else counts as 0.
int64_t QueryRevision(std::string_view text) {
  // std::from_chars reads a leading minus but no plus, so the plus is taken off first: "+7" gives
  // 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12x" stops before the end and a number beyond 64 bits sets ec; both give 0, which
  // HandleArchiveProject treats as no revision in the query.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// True when the body holds nothing but JSON white space.
bool BlankBody(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A project is its own resource, so its id fills both project_id and resource_id. The session and
// parent fields stay empty.
ResourceRef ProjectRef(const app::Project& project) {
  ResourceRef ref;
  ref.project_id = project.id;
  ref.resource_type = "project";
  ref.resource_id = project.id;
  ref.revision = project.revision;
  return ref;
}

// The wrapper is used for the HTTP answer and for the event payload alike, so a change here
// reaches the clients of both.
core::Json ProjectBody(const app::Project& project) {
  core::Json body = core::Json::object();
  body["project"] = ToJson(project);
  return body;
}

}  // namespace

bool ProjectsHandler::ProjectListReady(const http::Request& r, std::string_view user_id) const {
  return deps_.project_lists != nullptr &&
         deps_.project_lists->Find(user_id, QueryFlag(r, "include_archived")) != nullptr;
}

void ProjectsHandler::HandleListProjects(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const bool include_archived = QueryFlag(r, "include_archived");
  ProjectListCache* cache = deps_.project_lists;
  if (cache != nullptr) {
    if (std::shared_ptr<const std::string> known = cache->Find(user_id, include_archived)) {
      http::WriteJSONText(w, 200, *known);
      return;
    }
  }
  // Read before the store is: if a project is written while List runs, the text is filed under the
  // version from before that write. Read afterwards, an old list could carry the new version.
  const uint64_t version = cache != nullptr ? cache->Version() : 0;
  auto projects = projects_.List(user_id, include_archived);
  if (!projects) {
    InternalError(w, "查询 Project 列表失败", projects.error());
    return;
  }
  core::Json list = core::Json::array();
  for (const auto& project : *projects) list.push_back(ToJson(project));
  core::Json body = core::Json::object();
  body["projects"] = std::move(list);
  if (cache == nullptr) {
    http::WriteJSON(w, 200, body);
    return;
  }
  // The same text WriteJSON writes, kept for the next requests.
  std::string text;
  // Marshal may throw on a value it cannot write as text. The request then goes through WriteJSON
  // and nothing is kept for later requests.
  try {
    text = core::Marshal(body);
    text += '\n';
  } catch (const std::exception&) {
    http::WriteJSON(w, 200, body);
    return;
  }
  // The answer goes out before Put, because Put is handed the text by move and it must not be read
  // afterwards.
  http::WriteJSONText(w, 200, text);
  cache->Put(user_id, include_archived, version, std::move(text));
}

void ProjectsHandler::HandleCreateProject(http::ResponseWriter& w, http::Request& r) {
  // One message serves a malformed body, a name of the wrong type and a blank name, so "{not json"
  // is also answered with it.
  constexpr std::string_view kNameRequired = "name 不能为空";
  CreateProjectRequest req;
  if (!DecodeBody(w, r, -1, [&req](const core::Json& value) { return FromJson(value, req); }, kNameRequired)) {
    return;
  }
  const std::string name(core::TrimUnicodeSpace(req.name));
  if (name.empty()) {
    http::WriteError(w, 400, "BAD_REQUEST", kNameRequired);
    return;
  }
  const std::string profile(core::TrimUnicodeSpace(req.runtime_profile_id));
  const std::string installation(core::TrimUnicodeSpace(req.preferred_runtime_installation_id));
  // Either field alone counts as a preference. An installation without a profile is passed on for
  // the simulation service to judge, and all of this happens before Create, so a refused
  // preference leaves no project behind.
  if (!profile.empty() || !installation.empty()) {
    if (deps_.simulation == nullptr) {
      http::WriteError(w, 503, "SIMULATION_UNAVAILABLE", "仿真服务未装配");
      return;
    }
    if (auto valid = deps_.simulation->ValidateRuntimePreference(profile, installation); !valid) {
      http::WriteError(w, 400, "RUNTIME_INSTALLATION_INVALID", valid.error().Message());
      return;
    }
  }
  auto project = projects_.Create(auth::UserIDFromContext(r.ctx), name, profile, installation);
  if (!project) {
    InternalError(w, "创建 Project 失败", project.error());
    return;
  }
  PublishResourceEvent(ProjectRef(*project), "project.created", ProjectBody(*project));
  http::WriteJSON(w, 201, ProjectBody(*project));
}

void ProjectsHandler::HandleGetProject(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  // OwnedProject has already written the 404 or 410, so nothing more may be written here.
  if (!project) return;
  http::WriteJSON(w, 200, ProjectBody(*project));
}

void ProjectsHandler::HandleUpdateProject(http::ResponseWriter& w, http::Request& r) {
  UpdateProjectRequest req;
  if (!DecodeBody(w, r, -1, [&req](const core::Json& value) { return FromJson(value, req); })) return;
  // A request the store would refuse as invalid is the client's error; a
  // missing revision reads as 0.
  if (req.revision <= 0) {
    http::WriteError(w, 400, "BAD_REQUEST", "revision 必须大于 0");
    return;
  }
  const std::string name(core::TrimUnicodeSpace(req.name));
  if (name.empty()) {
    http::WriteError(w, 400, "BAD_REQUEST", "name 不能为空");
    return;
  }
  // The store checks owner, state and revision in one statement.
  auto project = projects_.Rename(auth::UserIDFromContext(r.ctx), r.Param("id"), name, req.revision);
  if (!project) {
    (void)WriteStoreError(w, core::Fail(project.error()));  // always answers an error
    return;
  }
  PublishResourceEvent(ProjectRef(*project), "project.updated", ProjectBody(*project));
  http::WriteJSON(w, 200, ProjectBody(*project));
}

void ProjectsHandler::HandleArchiveProject(http::ResponseWriter& w, http::Request& r) {
  int64_t revision = QueryRevision(r.query.Get("revision"));
  // The body is a fallback for a query that gave 0. With ?revision=-1 the body is not looked at
  // and the check below refuses the request; with ?revision=5 the body's revision is ignored.
  if (revision == 0 && !BlankBody(r.body)) {
    ArchiveProjectRequest req;
    if (!DecodeBody(w, r, -1, [&req](const core::Json& value) { return FromJson(value, req); })) return;
    revision = req.revision;
  }
  if (revision <= 0) {
    http::WriteError(w, 400, "BAD_REQUEST", "revision 必须大于 0");
    return;
  }
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string project_id = r.Param("id");
  // The state before archiving decides the follow-up work; without it there
  // is none.
  auto before = projects_.Get(project_id);
  // The owner's Default Project is where the active role goes.
  if (auto ensured = projects_.EnsureDefault(user_id); !ensured) {
    InternalError(w, "准备 Default Project 失败", ensured.error());
    return;
  }
  auto archived = projects_.Archive(user_id, project_id, revision);
  if (!archived) {
    (void)WriteStoreError(w, core::Fail(archived.error()));  // always answers an error
    return;
  }
  PublishResourceEvent(ProjectRef(*archived), "project.archived", ProjectBody(*archived));
  if (before && deps_.simulation != nullptr) {
    // The limit is set on top of the request's context, so the release ends after 15 seconds or
    // with the request, whichever comes first.
    auto [ctx, cancel] = core::Context::WithTimeout(r.ctx, kSimulationReleaseLimit);
    // The project is already archived in the store at this point, so a failed release is logged
    // and the answer stays 200.
    if (auto released = deps_.simulation->ReleaseProject(ctx, project_id); !released) {
      logger_.Warn("归档 Project 后清理仿真失败", {{"project_id", project_id}, {"error", released.error()}});
    }
    cancel();
  }
  // Judged by the state read before archiving, since the archived row has lost the role. Archiving
  // a project a second time finds it inactive and so announces no activation.
  if (before && before->is_active) {
    if (auto replacement = projects_.Active(user_id)) {
      PublishResourceEvent(ProjectRef(*replacement), "project.activated", ProjectBody(*replacement));
    }
  }
  http::WriteJSON(w, 200, ProjectBody(*archived));
}

void ProjectsHandler::HandleActivateProject(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  // Must be read before Activate; afterwards the store would name the new project and the
  // comparison below would find no move.
  auto previous = projects_.Active(user_id);
  auto activated = projects_.Activate(user_id, r.Param("id"));
  if (!activated) {
    (void)WriteStoreError(w, core::Fail(activated.error()));  // always answers an error
    return;
  }
  // Only a move of the caller's own active role is announced.
  if (previous && previous->id != activated->id) {
    // Read again because previous still holds the old revision and is_active true. If this read
    // fails, the activation below is announced all the same.
    if (auto deactivated = projects_.Get(previous->id)) {
      PublishResourceEvent(ProjectRef(*deactivated), "project.deactivated", ProjectBody(*deactivated));
    }
    PublishResourceEvent(ProjectRef(*activated), "project.activated", ProjectBody(*activated));
  }
  http::WriteJSON(w, 200, ProjectBody(*activated));
}

}  // namespace talveron::server::projectapi
