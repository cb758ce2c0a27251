/*
 * Answers the HTTP requests that list, read, page the events of and cancel runs, and binds the
 * routes of the project API to their handler methods. Each run handler first settles ownership,
 * then checks its input, then asks the store or the run control, and builds its JSON only from
 * results that succeeded. A failed step writes its own error and returns, so a request gets one
 * response.
 */
#include <charconv>
#include <utility>

#include "internal/aggregate/classify.h"
#include "internal/app/run_control.h"
#include "internal/event/envelope.h"
#include "internal/server/auth/context.h"
#include "internal/server/http/handlers/paging.h"
#include "internal/server/http/write.h"
#include "internal/server/projectapi/projects_handler.h"
#include "pkg/core/json.h"

namespace talveron::server::projectapi {

namespace {

constexpr int64_t kDefaultEventLimit = 100;
// The 400 text in HandleRunEvents spells this bound out as 500, so the two have to change
// together.
constexpr int64_t kMaxEventLimit = 500;

// A whole decimal 64-bit integer (optional sign), nothing else.
std::optional<int64_t> ParseInt64(std::string_view text) {
  // std::from_chars accepts a minus sign but not a plus, so a leading plus is dropped first: "+25"
  // parses as 25.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // check is what rejects "12a" or "3.5". A number beyond 64 bits comes back as an error code and
  // also gives nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Shared by the read and the cancel handler, so both answer with the run under the same "run" key.
core::Json RunBody(const app::RunSession& run) {
  core::Json body = core::Json::object();
  body["run"] = ToJson(run);
  return body;
}

}  // namespace

void ProjectsHandler::HandleListRuns(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  // OwnedProject takes the writer and answers a failed lookup itself; writing here again would
  // produce a second response.
  if (!project) return;
  const std::string status = r.query.Get("status");
  // An empty status skips the check and goes into the filter as it is; any other value has to be a
  // known run status before it reaches the store.
  if (!status.empty() && !app::IsRunStatus(status)) {
    http::WriteError(w, 400, "BAD_REQUEST", "status 参数非法");
    return;
  }
  const http::handlers::Page page = http::handlers::ParsePageLimit(r, http::handlers::kMaxListPageSize);
  app::RunFilter filter;
  filter.project_id = project->id;
  filter.conversation_id = r.query.Get("conversation_id");
  filter.status = status;
  auto runs = runs_.List(filter, page.size, page.Offset());
  if (!runs) {
    InternalError(w, "查询 Run 列表失败", runs.error());
    return;
  }
  core::Json list = core::Json::array();
  for (const auto& run : runs->runs) list.push_back(ToJson(run));
  core::Json body = core::Json::object();
  body["runs"] = std::move(list);
  // The page and size sent back are the parsed values used for the query, not the raw query text,
  // so the client sees what was applied.
  body["page"] = page.page;
  body["page_size"] = page.size;
  body["total"] = runs->total;
  http::WriteJSON(w, 200, body);
}

void ProjectsHandler::HandleGetRun(http::ResponseWriter& w, http::Request& r) {
  // Unlike OwnedProject, OwnedRun is not given the writer, so the caller has to turn its error
  // into a response.
  auto run = OwnedRun(r);
  if (!run) {
    WriteRunLookupError(w, run.error());
    return;
  }
  http::WriteJSON(w, 200, RunBody(*run));
}

// Pages through a run's events with a sequence cursor: the client sends the next_sequence of one
// answer as after_sequence of the next. Without parameters it starts after 0 with the default
// limit.
void ProjectsHandler::HandleRunEvents(http::ResponseWriter& w, http::Request& r) {
  auto run = OwnedRun(r);
  if (!run) {
    WriteRunLookupError(w, run.error());
    return;
  }
  int64_t after = 0;
  // Has is asked rather than comparing with an empty string, so a parameter that is present but
  // empty fails to parse and gets 400 instead of silently taking the default. The same holds for
  // limit.
  if (r.query.Has("after_sequence")) {
    auto parsed = ParseInt64(r.query.Get("after_sequence"));
    if (!parsed || *parsed < 0) {
      http::WriteError(w, 400, "BAD_REQUEST", "after_sequence 必须为非负整数");
      return;
    }
    after = *parsed;
  }
  int64_t limit = kDefaultEventLimit;
  if (r.query.Has("limit")) {
    auto parsed = ParseInt64(r.query.Get("limit"));
    if (!parsed || *parsed < 1 || *parsed > kMaxEventLimit) {
      http::WriteError(w, 400, "BAD_REQUEST", "limit 必须为 1 到 500 的整数");
      return;
    }
    limit = *parsed;
  }
  // One more than the page tells whether more follow.
  auto stored = runs_.EventsAfter(run->project_id, run->id, after, limit + 1);
  if (!stored) {
    InternalError(w, "查询 Run 事件失败", stored.error());
    return;
  }
  // With limit 2 and after 40, three rows are asked for. If 41, 42 and 43 come back, has_more is
  // true, 43 is cut off and next_sequence becomes 42, so the next page begins with 43.
  const bool has_more = static_cast<int64_t>(stored->size()) > limit;
  if (has_more) stored->resize(static_cast<size_t>(limit));
  core::Json events = core::Json::array();
  // Starting from after keeps the cursor in place when no events come back, so a client can poll
  // again with the same value.
  int64_t next_sequence = after;
  for (const app::StoredEvent& record : *stored) {
    auto envelope = aggregate::FromRecord(record);
    // One unreadable record fails the whole page rather than being skipped, since skipping would
    // move the cursor past an event the client never saw. An empty payload is allowed and is not
    // parsed.
    if (!envelope || (!record.payload.empty() && !core::Parse(record.payload))) {
      InternalError(w, "Run 事件数据损坏", core::Error::New("invalid persisted event JSON"));
      return;
    }
    events.push_back(event::EnvelopeJson(*envelope));
    // The last record sets the cursor, which relies on the store returning events in ascending
    // sequence.
    next_sequence = record.sequence;
  }
  core::Json body = core::Json::object();
  body["events"] = std::move(events);
  body["has_more"] = has_more;
  body["next_sequence"] = next_sequence;
  http::WriteJSON(w, 200, body);
}

void ProjectsHandler::HandleCancelRun(http::ResponseWriter& w, http::Request& r) {
  auto run = OwnedRun(r);
  if (!run) {
    WriteRunLookupError(w, run.error());
    return;
  }
  // Run control is an optional dependency. It is checked after ownership, so a failed run lookup
  // is reported as such even when cancelling is unavailable.
  if (deps_.run_control == nullptr) {
    http::WriteError(w, 503, "RUN_CONTROL_UNAVAILABLE", "精确 Run 取消服务尚未装配");
    return;
  }
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  if (auto cancelled = deps_.run_control->CancelRunByID(r.ctx, user_id, run->project_id, run->id); !cancelled) {
    http::WriteError(w, 409, "RUN_CANCEL_FAILED", cancelled.error().Message());
    return;
  }
  // The run loaded above predates the cancel, so it is read again to show the state after it. If
  // this read fails, the client gets an error although the cancel call has already succeeded.
  auto reread = runs_.Get(run->id);
  if (!reread) {
    InternalError(w, "读取取消后的 Run 失败", reread.error());
    return;
  }
  http::WriteJSON(w, 202, RunBody(*reread));
}

api::RouteModule ProjectRoutes(ProjectsHandler& h) {
  // The module and every wrapper made in it hold h by reference, so the handler has to outlive the
  // registered routes. Only the second group is used.
  return [&h](const http::Group&, const http::Group& api) {
    auto route = [&h](void (ProjectsHandler::*handle)(http::ResponseWriter&, http::Request&)) {
      // The member pointer is captured by value because the parameter of route is gone once the
      // wrapper has been returned.
      return [&h, handle](http::ResponseWriter& w, http::Request& r) { (h.*handle)(w, r); };
    };
    // Answered on the I/O thread while the caller's list is in memory.
    api.Get("/projects", route(&ProjectsHandler::HandleListProjects),
            {.inline_when_authenticated = true, .ready = [&h](const http::Request& r, std::string_view user_id) {
               return h.ProjectListReady(r, user_id);
             }});
    api.Post("/projects", route(&ProjectsHandler::HandleCreateProject));
    api.Get("/projects/{id}", route(&ProjectsHandler::HandleGetProject));
    api.Patch("/projects/{id}", route(&ProjectsHandler::HandleUpdateProject));
    api.Delete("/projects/{id}", route(&ProjectsHandler::HandleArchiveProject));
    api.Post("/projects/{id}/activate", route(&ProjectsHandler::HandleActivateProject));
    api.Get("/projects/{id}/bindings", route(&ProjectsHandler::HandleGetProjectBindings));
    api.Put("/projects/{id}/bindings", route(&ProjectsHandler::HandleReplaceProjectBindings));
    api.Get("/projects/{id}/memory", route(&ProjectsHandler::HandleGetMemory));
    api.Put("/projects/{id}/memory", route(&ProjectsHandler::HandleSaveMemory));
    api.Get("/projects/{id}/conversations", route(&ProjectsHandler::HandleListConversations));
    api.Post("/projects/{id}/conversations", route(&ProjectsHandler::HandleCreateConversation));
    api.Delete("/projects/{id}/conversations/{conversation_id}", route(&ProjectsHandler::HandleArchiveConversation));
    api.Get("/projects/{id}/runs", route(&ProjectsHandler::HandleListRuns));
    api.Get("/runs/{id}", route(&ProjectsHandler::HandleGetRun));
    api.Get("/runs/{id}/events", route(&ProjectsHandler::HandleRunEvents));
    api.Post("/runs/{id}/cancel", route(&ProjectsHandler::HandleCancelRun));
    // The literal "active" wins over the parameter beside it.
    api.Get("/projects/{id}/plan-proposals/active", route(&ProjectsHandler::HandleGetActivePlanProposal));
    api.Get("/projects/{id}/plan-proposals/{proposal_id}", route(&ProjectsHandler::HandleGetPlanProposal));
    api.Post("/projects/{id}/plan-proposals/{proposal_id}/{action:approve|discard}",
             route(&ProjectsHandler::HandlePlanProposalAction));
    api.Get("/projects/{id}/workflows", route(&ProjectsHandler::HandleListWorkflows));
    api.Get("/projects/{id}/workflows/active", route(&ProjectsHandler::HandleGetActiveWorkflow));
    api.Get("/projects/{id}/workflows/{workflow_id}/view", route(&ProjectsHandler::HandleGetWorkflowView));
    // One handler serves all of these actions, so a new action needs a place in this pattern as
    // well as in the handler.
    api.Post("/projects/{id}/workflows/{workflow_id}/{action:pause|resume|stop|confirm-stop|retry-decision}",
             route(&ProjectsHandler::HandleWorkflowAction));
    api.Get("/projects/{id}/studio/snapshot", route(&ProjectsHandler::HandleStudioSnapshotV030));
    api.Get("/projects/{id}/maps/{map_id}", route(&ProjectsHandler::HandleGetSemanticMap));
    api.Post("/projects/{id}/maps/{map_id}/query", route(&ProjectsHandler::HandleQuerySemanticMap));
    api.Post("/projects/{id}/maps/{map_id}/generations", route(&ProjectsHandler::HandleCreateMapGeneration));
    api.Post("/projects/{id}/maps/{map_id}/updates", route(&ProjectsHandler::HandleUpdateSemanticMap));
  };
}

}  // namespace talveron::server::projectapi
