/*
 * Holds what the project routes share: reading bodies and flags, finding a project or run on
 * behalf of the calling user, turning store errors into HTTP answers, and publishing resource
 * events. The boolean helpers write the refusal themselves, so a handler returns at once when one
 * reports it, but the sense differs: DecodeBody and WritableProject return true to go on, while
 * WriteStoreError and WriteV030Error return true when an error was answered. Errors are matched
 * against a table of known ones, and the rest are logged and answered as internal errors. Events
 * are dropped when no bus is configured.
 */
#include <initializer_list>
#include <utility>

#include "internal/app/conversations.h"
#include "internal/app/errors.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/server/auth/context.h"
#include "internal/server/http/write.h"
#include "internal/server/projectapi/projects_handler.h"
#include "pkg/core/json.h"

namespace talveron::server::projectapi {

namespace {

// 2 << 20 is 2,097,152 bytes, applied to the whole body of routes that decode through
// DecodeV030JSON.
constexpr int64_t kBodyLimit = 2 << 20;

struct ErrorRow {
  const core::Error* error;
  int status;
  std::string_view code;
  std::string_view message;
};

// Answers the first row whose error is in err's chain; false when none is.
bool WriteMapped(http::ResponseWriter& w, const core::Error& err, std::initializer_list<ErrorRow> rows) {
  // The order of the rows matters when an error's chain holds several known errors: the earliest
  // row wins, not the outermost error.
  for (const ErrorRow& row : rows) {
    if (core::Is(err, *row.error)) {
      http::WriteError(w, row.status, row.code, row.message);
      return true;
    }
  }
  return false;
}

}  // namespace

// Only these six spellings count as true. Anything else, such as "yes", "tRUE" or an empty value,
// is false and not an error.
bool QueryFlag(const http::Request& r, std::string_view key) {
  const std::string value = r.query.Get(key);
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  return false;
}

// Size, syntax and field errors all get the same 400 with the caller's text, so the reason from
// decode is dropped. False means the answer has been written.
bool DecodeBody(http::ResponseWriter& w, const http::Request& r, int64_t limit,
                const std::function<core::Status(const core::Json&)>& decode, std::string_view refusal) {
  auto refuse = [&w, refusal] {
    http::WriteError(w, 400, "BAD_REQUEST", refusal);
    return false;
  };
  // A negative limit means no limit, and testing the sign first keeps the cast from turning -1
  // into a huge number. With a limit of 1,048,576, a body of that size passes and one byte more is
  // refused.
  if (limit >= 0 && r.body.size() > static_cast<uint64_t>(limit)) return refuse();
  // One value from the front of the body, read in place; the rest is left
  // unread.
  auto value = core::ParseFirstValue(r.body);
  if (!value) return refuse();
  if (!decode(*value)) return refuse();
  return true;
}

// Revision 1 is the lowest accepted; 0 and negative values are answered with 422.
bool PositiveRevision(http::ResponseWriter& w, int64_t revision) {
  if (revision > 0) return true;
  http::WriteError(w, 422, "INVALID_REVISION", "revision 必须大于 0");
  return false;
}

bool DecodeV030JSON(http::ResponseWriter& w, const http::Request& r,
                    const std::function<core::Status(const core::Json&)>& decode) {
  return DecodeBody(w, r, kBodyLimit, decode);
}

// The six services are dereferenced here and so must be set, whereas the event bus may be null.
// Members initialise in the order the class declares them, so deps_ must be declared after the
// members that read deps, which it moves from, and before logger_, which reads deps_.
ProjectsHandler::ProjectsHandler(ProjectsDeps deps, const core::Clock& clock)
    : projects_(*deps.projects),
      conversations_(*deps.conversations),
      runs_(*deps.runs),
      workflows_(*deps.workflows),
      maps_(*deps.maps),
      studio_(*deps.studio),
      deps_(std::move(deps)),
      clock_(clock),
      logger_(deps_.logger) {}

// A project that can't be fetched and one owned by somebody else get the same 404, so the caller
// can't tell that a foreign id exists. Archived is reported only after the owner matched. An
// inactive project is returned like an active one, and callers that care must check is_active.
std::optional<app::Project> ProjectsHandler::OwnedProject(http::ResponseWriter& w, const http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  auto project = projects_.Get(r.Param("id"));
  if (!project || project->owner_id != user_id) {
    http::WriteError(w, 404, "PROJECT_NOT_FOUND", "Project 不存在");
    return std::nullopt;
  }
  if (project->archived_at) {
    http::WriteError(w, 410, "PROJECT_ARCHIVED", "Project 已归档");
    return std::nullopt;
  }
  return std::move(*project);
}

// Unlike OwnedProject this writes no answer; the caller passes the error to WriteRunLookupError.
// Ownership is decided through the run's project, and a foreign run yields ErrNotFound, the same
// as a missing one.
core::Result<app::RunSession> ProjectsHandler::OwnedRun(const http::Request& r) {
  auto run = runs_.Get(r.Param("id"));
  if (!run) return run;
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  if (!projects_.OwnedByUser(user_id, run->project_id)) {
    return core::Fail(app::ErrNotFound);
  }
  return run;
}

void ProjectsHandler::WriteRunLookupError(http::ResponseWriter& w, const core::Error& err) {
  if (core::Is(err, app::ErrNotFound)) {
    http::WriteError(w, 404, "RUN_NOT_FOUND", "Run 不存在");
    return;
  }
  InternalError(w, "查询 Run 失败", err);
}

bool ProjectsHandler::WritableProject(http::ResponseWriter& w, const http::Request& r, const std::string& project_id) {
  auto writable = projects_.WritableByUser(auth::UserIDFromContext(r.ctx), project_id);
  // The negation turns "an error was answered" into "the caller may go on".
  return !WriteV030Error(w, writable, "Project 当前不可写");
}

// The error's detail goes to the log only; the client gets the generic internal error.
void ProjectsHandler::InternalError(http::ResponseWriter& w, std::string_view log_message, const core::Error& err) {
  logger_.Error(log_message, {{"error", err}});
  http::WriteInternalError(w);
}

// Returns false with nothing written when no row matches, which leaves the caller to answer in its
// own way.
bool WriteMappedStoreError(http::ResponseWriter& w, const core::Error& err) {
  return WriteMapped(w, err,
                     {
                         {&app::ErrNotFound, 404, "PROJECT_NOT_FOUND", "Project 不存在"},
                         {&app::ErrRevisionConflict, 409, "REVISION_CONFLICT", "内容已更新，请重新读取"},
                         {&app::ErrProjectInactive, 409, "PROJECT_INACTIVE", "请先激活 Project"},
                         {&app::ErrProjectArchived, 410, "PROJECT_ARCHIVED", "Project 已归档"},
                         {&app::ErrDefaultProject, 409, "DEFAULT_PROJECT", "Default Project 不能归档"},
                         {&app::ErrProjectHasActiveWork, 409, "PROJECT_HAS_ACTIVE_WORK",
                          "Project 仍有未结束 Run 或待应答 Interaction，请先取消或应答"},
                         {&app::ErrConversationHasActiveWork, 409, "CONVERSATION_HAS_ACTIVE_WORK",
                          "Conversation 仍有未结束 Run 或待应答 Interaction，请先停止或应答"},
                         {&app::ErrInvalidState, 409, "INVALID_STATE", "当前状态不允许执行此操作"},
                     });
}

// True means an answer was written, through the table or as a logged internal error, so a failed
// status never comes back without a response.
bool ProjectsHandler::WriteStoreError(http::ResponseWriter& w, const core::Status& status) {
  if (status) return false;
  if (!WriteMappedStoreError(w, status.error())) InternalError(w, "Project 操作失败", status.error());
  return true;
}

// Follows the same contract as WriteStoreError with a different table: not found is reported as
// RESOURCE_NOT_FOUND, and ErrInvalidState is 422 instead of 409. An error listed only in the other
// table, such as ErrDefaultProject, ends as an internal error here.
bool ProjectsHandler::WriteV030Error(http::ResponseWriter& w, const core::Status& status,
                                     std::string_view log_message) {
  if (status) return false;
  const core::Error& err = status.error();
  const bool mapped = WriteMapped(
      w, err,
      {
          {&app::ErrNotFound, 404, "RESOURCE_NOT_FOUND", "资源不存在"},
          {&app::ErrRevisionConflict, 409, "REVISION_CONFLICT", "内容已更新，请重新读取"},
          {&app::ErrStaleMapGeneration, 409, "MAP_GENERATION_CONFLICT", "地图 generation 已变化，请重新选择"},
          {&app::ErrWorkflowExists, 409, "ACTIVE_WORKFLOW_EXISTS", "当前 Project 已有未结束 Workflow"},
          {&app::ErrProjectInactive, 409, "PROJECT_INACTIVE", "请先激活 Project"},
          {&app::ErrProjectArchived, 410, "PROJECT_ARCHIVED", "Project 已归档"},
          {&app::ErrInvalidState, 422, "INVALID_STATE", "请求内容或当前状态不允许此操作"},
      });
  if (!mapped) InternalError(w, log_message, err);
  return true;
}

void ProjectsHandler::PublishResourceEvent(const ResourceRef& ref, std::string type, core::Json payload) {
  // Tested here as well as in the overload below, so that no payload is built without a bus; the
  // overload is also called directly with a ready payload.
  if (deps_.events == nullptr) return;
  PublishResourceEvent(ref, std::move(type), event::MakePayload(std::move(payload)));
}

void ProjectsHandler::PublishResourceEvent(const ResourceRef& ref, std::string type, event::Payload payload) {
  if (deps_.events == nullptr) return;
  event::Envelope envelope = event::NewEnvelope(ref.session_id, event::kChannelDialogue, std::move(type),
                                                event::kImportanceNormal, std::move(payload), clock_);
  // NewEnvelope takes only the session id from the ref, so the remaining fields must be copied
  // before the envelope is moved into Publish.
  envelope.project_id = ref.project_id;
  envelope.resource_type = ref.resource_type;
  envelope.resource_id = ref.resource_id;
  envelope.revision = ref.revision;
  envelope.parent = event::ParentRef{ref.parent_run_id, ref.parent_trace_id};
  deps_.events->Publish(event::kTopicAgentEvents, std::move(envelope));
}

}  // namespace talveron::server::projectapi
