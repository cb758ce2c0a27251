// Store: the single persistence object of the server.
//
// One SQLite database reached through one connection (see db.h). Every
// operation is a method of Store and safe for concurrent use. Record types
// live in the headers of their area, included below.
//
// Layout of this class: each area of records has its own section below,
// with its methods defined in <area>.cpp and its record types in <area>.h.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"
#include "pkg/log/log.h"

// Area record headers (keep sorted).
#include "internal/store/conversations.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/users.h"
#include "internal/store/workflows.h"
#include "internal/store/enrollments.h"
#include "internal/store/robots.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/proposals.h"
#include "internal/store/subtask_plans.h"
#include "internal/store/map_queries.h"
#include "internal/store/map_updates.h"
#include "internal/store/spans.h"
#include "internal/store/metering.h"
#include "internal/store/artifacts.h"
#include "internal/store/runs.h"
#include "internal/store/events.h"
#include "internal/store/admission.h"
#include "internal/store/assignment.h"
#include "internal/store/interactions.h"
#include "internal/store/contexts.h"
#include "internal/store/continuation.h"
#include "internal/store/session_settings.h"
#include "internal/store/project_simulation.h"
#include "internal/store/studio.h"
// @@AREA_INCLUDES@@

namespace talveron::store {

class Store {
 public:
  // Opens the database at path with the given driver ("sqlite" only).
  // On failure nothing stays open.
  static core::Result<std::unique_ptr<Store>> Open(const std::string& driver, const std::string& path,
                                                   log::Logger logger);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; no operation may be called afterwards.
  core::Status Close();

  // Brings the schema up to date (schema migrations).
  core::Status Migrate();

  const std::string& ArtifactDir() const { return artifact_dir_; }
  const std::string& DatabasePath() const { return database_path_; }
  const log::Logger& Logger() const { return logger_; }

  // ---- users, tokens, settings keys (users.cpp) ----
  // @@SECTION users@@
  // Login accounts. A duplicate user name fails with the unique constraint.
  core::Status CreateUser(const User& user);
  // The user of that exact (case-sensitive) name, or ErrNotFound.
  core::Result<User> GetByUsername(const std::string& username);
  // Bearer tokens: stored and found by the SHA-256 digest of the bearer
  // value; the records returned carry the value the caller presented.
  core::Status CreateToken(const Token& token);
  // The token, expired or not, or ErrNotFound.
  core::Result<Token> GetToken(const std::string& bearer);
  // Deleting a token that does not exist is no error.
  core::Status DeleteToken(const std::string& bearer);
  // Deletes the tokens that expired strictly before now; returns the count.
  core::Result<int64_t> DeleteExpired(core::Time now);
  // Managed keys (model provider API keys), kept unchanged.
  core::Status SetKey(const std::string& name, const std::string& value);
  core::Result<std::string> GetKey(const std::string& name);
  // ErrNotFound when no key of that name existed.
  core::Status DeleteKey(const std::string& name);
  // All keys ordered by name.
  core::Result<std::vector<SettingKey>> ListKeys();
  // Appends an audit entry stamped with the current time (id and created_at
  // of entry are ignored).
  core::Status InsertAudit(const AuditEntry& entry);
  // Newest first, at most limit entries (0: none, negative: all).
  core::Result<std::vector<AuditEntry>> ListAudit(int64_t limit);

  // ---- conversations and chat messages (conversations.cpp) ----
  // @@SECTION conversations@@
  // Creates the conversation in the named project, else in the user's active
  // project (the user's Default Project, created and activated, when there is
  // none), else in the system Default Project. Takes the project write lock.
  core::Status CreateChatSession(const ChatSession& session);
  // Archived conversations too; ErrNotFound when there is no row.
  core::Result<ChatSession> GetChatSession(const std::string& conversation_id);
  // The owner's conversation and its project if both may be written:
  // ErrNotFound, ErrConversationArchived, ErrProjectArchived or
  // ErrProjectInactive otherwise (the last three carry the pair as
  // WritableConversation data). Takes the project write lock.
  core::Result<WritableConversation> RequireWritableConversation(const std::string& owner_id,
                                                                 const std::string& conversation_id);
  // Runs the check above and, on success, fn with the pair while still
  // holding the project write lock; fn must not call an operation that takes
  // that lock.
  core::Status WithWritableConversation(const std::string& owner_id, const std::string& conversation_id,
                                        const WritableConversationFn& fn);
  // Open conversations, most recently updated first.
  core::Result<std::vector<ChatSession>> ListChatSessionsByUser(const std::string& user_id);
  core::Result<std::vector<ChatSession>> ListChatSessionsByProject(const std::string& project_id);
  core::Result<std::vector<ChatSession>> ListChatSessionsByProjectIncludingArchived(const std::string& project_id,
                                                                                    bool include_archived);
  // Archives after checking the project and the conversation's unfinished
  // work; an archived conversation is returned unchanged. Takes the project
  // write lock.
  core::Result<ChatSession> ArchiveConversation(const std::string& owner_id, const std::string& project_id,
                                                const std::string& conversation_id, core::Time at);
  // Archives without further checks; ErrNotFound when no open conversation
  // of the owner in that project matched. Takes the project write lock.
  core::Status ArchiveChatSession(const std::string& owner_id, const std::string& project_id,
                                  const std::string& conversation_id, core::Time at);
  // Deletes the conversation's execution policy, agent models, messages and
  // row, stopping at the first failure. Unknown ids are no error.
  core::Status DeleteChatSession(const std::string& conversation_id);
  core::Status TouchChatSession(const std::string& conversation_id, core::Time at);
  core::Status UpdateChatSessionTitle(const std::string& conversation_id, const std::string& title);
  // Inserts the message as given (started_at ignored); refuses a missing
  // message record and an empty assistant message. Does not check the
  // conversation: writers that need it write inside WithWritableConversation.
  core::Status AppendChatMessage(const ChatMessage& msg);
  // In id order; limit > 0 pages with offset, otherwise all messages.
  core::Result<std::vector<ChatMessage>> ListChatMessages(const std::string& conversation_id, int64_t limit,
                                                          int64_t offset);
  // The latest message of the task's latest completed planning run, if any.
  core::Result<std::optional<ChatMessage>> LatestTaskPlanningMessage(const std::string& task_id);
  core::Result<int64_t> CountChatMessages(const std::string& conversation_id);

  // ---- runs (runs.cpp) ----
  // @@SECTION runs@@
  // Checks the run against its conversation, task and workflow, fills the
  // defaults and inserts it at revision 1 (revision and robot_id of run are
  // ignored). An empty or unknown status or kind gives ErrInvalidState;
  // ownership mismatches wrap it; a broken uniqueness rule fails
  // "创建 run session <id> 失败: <constraint>".
  core::Status CreateRunSession(const RunSession& run);
  // ErrNotFound when absent.
  core::Result<RunSession> GetRunSession(const std::string& run_id);
  // The interaction's active run, else its newest; ErrNotFound when none
  // (also for a blank id).
  core::Result<RunSession> GetRunSessionBySourceInteraction(const std::string& interaction_id);
  // The workflow's one summary run; ErrNotFound when none.
  core::Result<RunSession> GetWorkflowSummaryRun(const std::string& workflow_id);
  // The newest run with exactly this trace; ErrNotFound when none.
  core::Result<RunSession> GetRunSessionByTraceID(const std::string& trace_id);
  // Records model and trace of a queued or running run (ErrInvalidState
  // otherwise, and for a blank trace id); returns the run as updated.
  core::Result<RunSession> UpdateRunExecutionMetadata(const std::string& run_id, const std::string& provider,
                                                      const std::string& endpoint, const std::string& model,
                                                      const std::string& trace_id, core::Time at);
  // Newest first; limit > 0 pages with offset, otherwise all. Total counts
  // every match. An unknown status filter gives ErrInvalidState.
  core::Result<RunSessionPage> ListRunSessions(const RunFilter& filter, int64_t limit, int64_t offset);
  // Moves the run to an active status while its status is one of allowed
  // (empty: the four active ones). A terminal target, an unknown status or
  // a run outside allowed gives ErrInvalidState; an unknown run ErrNotFound.
  core::Result<RunSession> TransitionRunStatus(const std::string& run_id, const std::vector<std::string>& allowed,
                                               const std::string& status, core::Time at);
  // Ends the run in "completed", "failed" or "cancelled" with error_text
  // (empty clears it), under the same guard as TransitionRunStatus.
  core::Result<RunSession> FinishRunSession(const std::string& run_id, const std::vector<std::string>& allowed,
                                            const std::string& status, const std::string& error_text,
                                            core::Time at);
  // FinishRunSession of an active run with an empty error text.
  core::Status EndRunSession(const std::string& run_id, const std::string& status, core::Time at);
  // TransitionRunStatus of an active run, stamped now.
  core::Status UpdateRunSessionStatus(const std::string& run_id, const std::string& status);
  // Start-up settlement in one transaction: queued, running and
  // waiting_input runs fail with the restart text, cancelling runs are
  // cancelled keeping their error. Afterwards no run is active.
  core::Result<InterruptedRuns> MarkInterruptedRuns(core::Time at);
  // Replaces the run's checkpoint bytes (nothing else changes); an unknown
  // run fails wrapping ErrNotFound.
  core::Status SaveRunCheckpoint(const std::string& run_id, std::string_view bytes);
  // The stored bytes; none (no error) for an unknown run or no checkpoint.
  core::Result<std::optional<std::string>> GetRunCheckpoint(const std::string& run_id);

  // ---- context summaries, project memory, context messages (contexts.cpp) ----
  // @@SECTION contexts@@
  // ErrNotFound when the context has no summary.
  core::Result<ContextSummary> GetContextSummary(const std::string& context_id);
  // The summary of the context "leader:" + conversation id.
  core::Result<ContextSummary> GetContextSummaryBySession(const std::string& conversation_id);
  // Checks that conversation, project, task, context and boundary message
  // belong together, then creates the summary (expected revision 0) or
  // replaces it at the expected revision. revision and updated_at of summary
  // are ignored. Returns the summary as stored.
  core::Result<ContextSummary> SaveContextSummary(const ContextSummary& summary, int64_t expected_revision);
  // The conversation's chat messages after the cursor (all when empty), in
  // id order; limit > 0 caps the count.
  core::Result<std::vector<ChatMessage>> ListChatMessagesAfter(const std::string& conversation_id,
                                                               const std::string& after_message_id,
                                                               int64_t limit);
  // The greatest message id of the conversation; empty when it has none.
  core::Result<std::string> LatestChatMessageID(const std::string& conversation_id);
  // The project's memory; revision 0, empty content and the zero time when
  // nothing is stored. The project's read error when it cannot be read.
  core::Result<ProjectMemory> GetProjectMemory(const std::string& project_id);
  // Saves the memory of the owner's active, non-archived project: expected
  // revision 0 creates it, any other replaces it at that revision.
  core::Result<ProjectMemory> SaveProjectMemory(const std::string& owner_id, const std::string& project_id,
                                                const std::string& content, int64_t expected_revision);
  // Appends a message to the task's context after checking task, workflow,
  // project and conversation; fills id, metadata and creation time.
  core::Status AppendContextMessage(const ContextMessage& message);
  // The context's messages after the cursor (all when empty), in id order;
  // limit > 0 caps the count.
  core::Result<std::vector<ContextMessage>> ListContextMessagesAfter(const std::string& context_id,
                                                                     const std::string& after_message_id,
                                                                     int64_t limit);
  core::Result<bool> ContextMessageExists(const std::string& context_id, const std::string& message_id);

  // ---- project event journal (events.cpp) ----
  // @@SECTION events@@
  // Stores the event, taking the conversation's project when it names
  // none, and gives a sequenced event (project set, Sequence 0, channel not
  // "trace") the project's next position in the same transaction. Returns
  // the event as stored.
  core::Result<Event> InsertProjectEvent(Event event);
  // InsertProjectEvent without the stored record.
  core::Status InsertEvent(Event event);
  // The conversation's non-trace events with an id above after_event_id
  // (as text; empty: from the start), in id order; limit > 0 caps the
  // count. Only id, session, channel, type, importance, agent, role,
  // parent, payload and time are read.
  core::Result<std::vector<Event>> ListEventsAfter(const std::string& conversation_id,
                                                   const std::string& after_event_id, int64_t limit);
  // The project's non-trace events above position after, in position
  // order; limit > 0 caps the count. ErrEventGap when after lies beyond
  // the project's latest position.
  core::Result<std::vector<Event>> ListProjectEventsAfter(const std::string& project_id, int64_t after,
                                                          int64_t limit);
  // The project's highest position, 0 when it has no events.
  core::Result<int64_t> LatestProjectEventSequence(const std::string& project_id);
  // The project's non-trace events above after that belong to the run (its
  // payload or parent names the run and neither names another), in
  // position order. ErrInvalidState unless both ids are set, after >= 0 and
  // 1 <= limit <= 501.
  core::Result<std::vector<Event>> ListRunEventsAfter(const std::string& project_id, const std::string& run_id,
                                                      int64_t after, int64_t limit);

  // ---- interactions (interactions.cpp) ----
  // @@SECTION interactions@@
  // Checks the caller's complete record (status "pending") against its
  // conversation, project, run, workflow, task, source revision and map,
  // then inserts it at revision 1. A missing conversation without a named
  // project stores it under "proj-default-system".
  core::Status CreateInteraction(const Interaction& interaction);
  // ErrNotFound when absent.
  core::Result<Interaction> GetInteraction(const std::string& id);
  // The run's newest pending interaction; ErrNotFound when none.
  core::Result<Interaction> GetPendingInteractionByRunID(const std::string& run_id);
  // Answers a pending interaction created at exactly source_revision;
  // ErrNotPending otherwise (also for an unknown id).
  core::Status AnswerInteractionAtRevision(const std::string& id, const std::string& reply, int64_t source_revision,
                                           core::Time answered_at);
  // AnswerInteractionAtRevision with source revision 0.
  core::Status AnswerInteraction(const std::string& id, const std::string& reply, core::Time answered_at);
  // Pending -> "expired" (reply emptied); ErrNotPending otherwise.
  core::Status ExpireInteraction(const std::string& id, core::Time expired_at);
  // Pending -> "cancelled" (reply emptied, expired_at and cancelled_at set);
  // ErrNotPending otherwise.
  core::Status CancelInteraction(const std::string& id, core::Time cancelled_at);
  // Cancels every pending interaction of the conversation (expired_at set,
  // reply and cancelled_at untouched); returns how many.
  core::Result<int64_t> CancelPendingInteractions(const std::string& conversation_id, core::Time cancelled_at);
  // Oldest first.
  core::Result<std::vector<Interaction>> ListPendingInteractions(const std::string& conversation_id);
  // Newest first (ties: larger id first); limit and offset go to SQL as
  // given. Total counts every match.
  core::Result<InteractionPage> ListInteractions(const InteractionFilter& filter, int limit, int offset);
  // Takes an answered or cancelled interaction out of the handled queue,
  // once; ErrInvalidState otherwise.
  core::Status MarkInteractionHandled(const std::string& id, core::Time handled_at,
                                      const std::string& handling_error);
  // Records why acting upon a queued interaction failed; it stays queued.
  core::Status RecordInteractionHandlingError(const std::string& id, const std::string& handling_error);
  // The handled queue: answered or cancelled, not handled, in the order
  // they were closed (cancelled with their conversation first), then by id.
  core::Result<std::vector<Interaction>> ListUnhandledAnsweredInteractions();

  // ---- trace spans (spans.cpp) ----
  // @@SECTION spans@@
  // Inserts the span (its id is ignored) and returns the new id.
  core::Result<int64_t> InsertSpan(const Span& span);
  // Sets duration and attributes. An unknown id fails with the plain
  // "完成 trace 跨度 <id> 失败: 记录不存在" (not ErrNotFound).
  core::Status CompleteSpan(int64_t span_id, int64_t duration_ms, const std::string& attrs);
  // The trace's spans in id order.
  core::Result<std::vector<Span>> QuerySpans(const std::string& trace_id);
  // The trace's spans by start, then id.
  core::Result<std::vector<Span>> GetSpans(const std::string& trace_id);
  // One page of traces, the latest-starting first, with the number of all
  // matching traces; limit and offset go to SQL as given.
  core::Result<TraceList> ListTraces(const TraceFilter& filter, int64_t limit, int64_t offset);
  // Stores the span's captured text (prepared by PrepareSpanIO); a second
  // write for the span replaces the first.
  core::Status UpsertSpanIO(const SpanIO& io);
  // The ids of the trace's spans that have captured text.
  core::Result<std::set<int64_t>> SpanIDsWithIO(const std::string& trace_id);
  // The captured text of a span of that trace; wraps ErrNotFound when there
  // is none (also for a span of another trace).
  core::Result<SpanIO> GetSpanIO(const std::string& trace_id, int64_t span_id);

  // ---- metering and performance windows (metering.cpp) ----
  // @@SECTION metering@@
  // Inserts the row (its id is ignored) and returns the new id.
  core::Result<int64_t> InsertMetering(const Metering& m);
  // One page of matching rows, oldest (lowest id) first.
  core::Result<std::vector<Metering>> QueryMetering(const MeteringFilter& filter);
  // All matching rows, whatever the filter's limit and offset.
  core::Result<int64_t> CountMetering(const MeteringFilter& filter);
  // One line per model, agent and purpose of the rows created at or after
  // since (all rows when unset); most total tokens first, then by model,
  // agent and purpose.
  core::Result<std::vector<MeteringSummary>> SummarizeMetering(core::Time since);
  // One line per span kind; longest total duration first, then by kind.
  core::Result<std::vector<SpanKindStat>> SummarizeSpanKinds();
  // Counts and time bounds of spans, metering and runs (each read on its
  // own, so they may come from slightly different moments).
  core::Result<PerfWindow> PerfDataWindow();

  // ---- projects (projects.cpp) ----
  // @@SECTION projects@@
  // The owner's Default Project ("proj-default-<owner>", or
  // "proj-default-system" for an empty owner), created with its workspace
  // folder and maps when missing; an owner's one is made active when no
  // project of the database is active.
  core::Result<Project> EnsureDefaultProject(const std::string& owner_id);
  core::Result<Project> CreateProject(const std::string& owner_id, const std::string& name);
  // A new project (inactive unless no project is active) with its workspace
  // folder and maps.
  core::Result<Project> CreateProjectWithRuntimePreference(const std::string& owner_id, const std::string& name,
                                                           const std::string& runtime_profile_id,
                                                           const std::string& preferred_runtime_installation_id);
  core::Result<Project> GetProject(const std::string& project_id);
  // The owner's active, non-archived project, or ErrNotFound.
  core::Result<Project> GetActiveProject(const std::string& owner_id);
  // Active first, then most recently updated, then by id.
  core::Result<std::vector<Project>> ListProjects(const std::string& owner_id, bool include_archived);
  core::Result<Project> UpdateProjectName(const std::string& owner_id, const std::string& project_id,
                                          const std::string& name, int64_t expected_revision);
  // Makes the project the one active project of the database; refused while
  // another active project has open work. Takes the project write lock.
  core::Result<Project> ActivateProject(const std::string& owner_id, const std::string& project_id);
  // Archives for good; an active project hands the active role to the
  // owner's Default Project (or latest other project). Takes the project
  // write lock.
  core::Result<Project> ArchiveProject(const std::string& owner_id, const std::string& project_id,
                                       int64_t expected_revision);
  core::Result<Project> SetProjectMode(const std::string& project_id, const std::string& mode,
                                       int64_t expected_revision);
  // Replaces both binding lists (normalised) and raises the project's
  // revision. Checks neither owner, activity nor archiving.
  core::Status ReplaceProjectBindings(const core::Context& ctx, const std::string& project_id,
                                      const ProjectBindings& bindings);
  core::Result<ProjectBindings> GetProjectBindings(const std::string& project_id);

  // ---- project simulation preference and scene references (project_simulation.cpp) ----
  // @@SECTION project_simulation@@
  // The number of projects, archived ones included, that prefer the
  // installation. One statement: works on a database opened without Migrate.
  core::Result<int64_t> CountProjectsUsingRuntime(const std::string& runtime_installation_id);
  // Sets the owner's project's runtime profile (required) and preferred
  // installation (empty clears it), both trimmed; unchanged values write
  // nothing. ErrNotFound for another owner's project, ErrProjectArchived
  // for an archived one. Takes the project write lock.
  core::Result<Project> SetProjectRuntimePreference(const std::string& owner_id, const std::string& project_id,
                                                    const std::string& runtime_profile_id,
                                                    const std::string& preferred_runtime_installation_id);
  // Records the profile and installation a scene was started with; every
  // call raises the revision. ErrNotFound for a missing or archived project.
  core::Status RememberProjectRuntimePreference(const std::string& project_id,
                                                const std::string& runtime_profile_id,
                                                const std::string& runtime_installation_id);
  // Stores the reference (identifier and time filled in when empty); the
  // project is not checked. A second reference to the same scene version
  // fails with the unique constraint.
  core::Result<ProjectSceneReference> AddProjectSceneReference(const ProjectSceneReference& ref);
  // Newest first, ties by identifier.
  core::Result<std::vector<ProjectSceneReference>> ListProjectSceneReferences(const std::string& project_id);
  // ErrNotFound when absent or of another project.
  core::Result<ProjectSceneReference> GetProjectSceneReference(const std::string& project_id,
                                                               const std::string& project_scene_id);

  // ---- artifacts (artifacts.cpp) ----
  // @@SECTION artifacts@@
  // Store content as a new artifact "art-<uuid>" (without owner, or of the
  // owner). The row is written after the content file is complete.
  core::Result<Artifact> PutArtifact(const std::string& media_type, const std::string& summary,
                                     const std::string& metadata, std::string_view content);
  core::Result<Artifact> PutUserArtifact(const std::string& owner_id, const std::string& media_type,
                                         const std::string& summary, const std::string& metadata,
                                         std::string_view content);
  // The same under the caller's identifier, which must be usable as a file
  // name; an identifier that has an artifact already fails the insert and
  // leaves that artifact's content unchanged.
  core::Result<Artifact> PutArtifactWithID(const std::string& id, const std::string& media_type,
                                           const std::string& summary, const std::string& metadata,
                                           std::string_view content);
  // Streams source to disk (never holding it in memory) and stores it as the
  // owner's artifact, refusing more than max_bytes (> 0) bytes without
  // reading further. The content file ends with mode 0640.
  core::Result<Artifact> PutUserArtifactStream(const std::string& owner_id, const std::string& media_type,
                                               const std::string& summary, const std::string& metadata,
                                               const ByteSource& source, int64_t max_bytes);
  // The artifact and its content file opened for reading; ErrNotFound when
  // the row or the file is missing.
  core::Result<OpenedArtifact> OpenArtifactContent(const std::string& id);
  // The artifact and its whole content; ErrNotFound when the row or the
  // file is missing.
  core::Result<ArtifactWithContent> GetArtifact(const std::string& id);
  // The row only; ErrNotFound when missing.
  core::Result<Artifact> GetArtifactMeta(const std::string& id);
  // Newest first (ties by id); limit > 0 pages with offset, otherwise all.
  core::Result<std::vector<Artifact>> ListArtifacts(int64_t limit, int64_t offset);
  core::Result<std::vector<Artifact>> ListArtifactsByOwner(const std::string& owner_id, int64_t limit,
                                                           int64_t offset);
  // The number of chat messages whose artifact_refs name the artifact.
  core::Result<int64_t> ArtifactReferenceCount(const std::string& id);
  // Deletes the row, then the content file (a failed removal is only
  // logged); ErrNotFound when there is no row. References are not checked.
  core::Status DeleteArtifact(const std::string& id);

  // ---- conversation agent models and execution policy (session_settings.cpp) ----
  // @@SECTION session_settings@@
  // Stores the agent's snapshot unless one exists (empty effort: "auto",
  // empty source: "system_default") and returns the stored one.
  core::Result<SessionAgentModel> EnsureSessionAgentModel(const SessionAgentModel& model);
  // Overrides the agent's endpoint and effort (source "session_override"),
  // keeping the creation time of an earlier snapshot.
  core::Result<SessionAgentModel> SetSessionAgentModel(const std::string& session_id, const std::string& agent_id,
                                                       const std::string& endpoint_id,
                                                       const std::string& reasoning_effort);
  // ErrNotFound when absent.
  core::Result<SessionAgentModel> GetSessionAgentModel(const std::string& session_id, const std::string& agent_id);
  // Ordered by agent id.
  core::Result<std::vector<SessionAgentModel>> ListSessionAgentModels(const std::string& session_id);
  // The stored policy, or mode "ask" with host execution off and the zero
  // time when none is stored.
  core::Result<SessionExecutionPolicy> GetSessionExecutionPolicy(const std::string& session_id);
  // Replaces the whole policy; returns it with its new updated_at.
  core::Result<SessionExecutionPolicy> SetSessionExecutionPolicy(const SessionExecutionPolicy& policy);

  // ---- studio snapshot and ownership checks (studio.cpp) ----
  // @@SECTION studio@@
  // The owner's project with its open conversations, newest runs and robot
  // executions (at most run_limit each; 100 when run_limit <= 0), pending
  // interactions, memory revision and journal position, all read in one
  // transaction. ErrNotFound for another owner's project, ErrProjectArchived
  // for an archived one; an inactive project is accepted.
  core::Result<StudioSnapshot> BuildStudioSnapshot(const std::string& owner_id, const std::string& project_id,
                                                   int64_t run_limit);
  // The ownership checks answer ErrNotFound for every failure to read.
  // The user's project, active or not; ErrProjectArchived when archived.
  core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id);
  // As ProjectOwnedByUser, and ErrProjectInactive when not active.
  core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id);
  // The user's writable conversation in that project (the writability
  // check, under the project write lock); ErrNotFound otherwise.
  core::Status ConversationBelongsToProject(const std::string& user_id, const std::string& project_id,
                                            const std::string& conversation_id);
  // The run belongs to the project; then ProjectOwnedByUser.
  core::Status RunBelongsToProject(const std::string& user_id, const std::string& project_id,
                                   const std::string& run_id);
  // The interaction belongs to the project; then ProjectOwnedByUser.
  core::Status InteractionBelongsToProject(const std::string& user_id, const std::string& project_id,
                                           const std::string& interaction_id);

  // ---- workflows, tasks, subtasks, plan drafts, transitions (workflows.cpp) ----
  // @@SECTION workflows@@
  // ErrNotFound when absent; other failures wrapped "读取 Workflow 失败".
  core::Result<Workflow> GetWorkflow(const std::string& id);
  // The project's workflows, newest change first; only open ones unless
  // include_ended.
  core::Result<std::vector<Workflow>> ListWorkflows(const std::string& project_id, bool include_ended);
  // Workflows "running", "paused" or "stopping" of every project, oldest first.
  core::Result<std::vector<Workflow>> ListUnfinishedWorkflows();
  // ErrNotFound when the workflow does not exist.
  core::Result<WorkflowView> GetWorkflowView(const std::string& workflow_id);
  core::Result<Task> GetTask(const std::string& id);
  // In plan order.
  core::Result<std::vector<Task>> ListTasks(const std::string& workflow_id);
  core::Result<SubTask> GetSubTask(const std::string& id);
  // In plan order.
  core::Result<std::vector<SubTask>> ListSubTasks(const std::string& task_id);
  // Moves the workflow along the workflow transition table in one
  // transaction, writes the revision snapshot and, for an end status, puts
  // the project back into development mode.
  core::Result<Workflow> TransitionWorkflowWithReason(const std::string& id, int64_t expected_revision,
                                                      const std::string& target, const std::string& reason,
                                                      core::Time now);
  // The same with an empty reason.
  core::Result<Workflow> TransitionWorkflow(const std::string& id, int64_t expected_revision,
                                            const std::string& target, core::Time now);
  // Guarded by the expected revision; empty evidence is stored as [].
  core::Result<Task> TransitionTask(const std::string& id, int64_t expected_revision, const std::string& target,
                                    const std::string& reason, const std::string& result_summary,
                                    const core::Json& evidence, core::Time now);
  // Guarded by the expected revision; an empty result is stored as {}.
  core::Result<SubTask> TransitionSubTask(const std::string& id, int64_t expected_revision,
                                          const std::string& target, const std::string& reason,
                                          const core::Json& result, core::Time now);
  // Records the robot execution of a running subtask, once.
  core::Result<SubTask> AttachSubTaskExecution(const std::string& id, int64_t expected_revision,
                                               const std::string& execution_id, core::Time now);

  // ---- task assignment and robot waits (assignment.cpp) ----
  // @@SECTION assignment@@
  // Assigns the agent (required) and the robot (may be empty) of a pending,
  // unassigned task. Repeating the stored assignment returns the task
  // unchanged; another assignment of an assigned task is ErrInvalidState.
  // A held robot fails with the holder's ErrRobotReserved error.
  core::Result<Task> AssignTask(const std::string& id, int64_t expected_revision, const std::string& agent_id,
                                const std::string& robot_id, core::Time now);
  // Replaces the assignment of a pending task (an empty robot removes the
  // robot) until the task's first robot execution exists (ErrInvalidState).
  core::Result<Task> ReassignPendingTask(const std::string& id, int64_t expected_revision,
                                         const std::string& agent_id, const std::string& robot_id, core::Time now);
  // Whether another open task or an active run holds the robot; false for
  // an empty robot.
  core::Result<bool> IsRobotTaskReserved(const std::string& robot_id, const std::string& leave_out_task_id);
  // The (trimmed) waiting reason of a pending task; empty clears it.
  core::Result<Task> SetPendingTaskReason(const std::string& id, int64_t expected_revision,
                                          const std::string& reason, core::Time now);
  // A task paused for user input ("waiting_input") and still without
  // subtasks goes back to "pending" / "planning_subtasks".
  core::Result<Task> ResumePausedTaskPlanning(const std::string& id, int64_t expected_revision, core::Time now);
  // Moves the shared waiting reason of a paused task and its paused robot
  // subtask (which has an execution) from one reason to another.
  core::Result<PausedRobotWait> UpdatePausedRobotWaitReason(const std::string& task_id,
                                                            int64_t expected_task_revision,
                                                            const std::string& subtask_id,
                                                            int64_t expected_subtask_revision,
                                                            const std::string& from_reason,
                                                            const std::string& to_reason, core::Time now);

  // ---- subtask plans, failed-robot recovery, runnable work (subtask_plans.cpp) ----
  // @@SECTION subtask_plans@@
  // The first subtask plan of a pending task without subtasks, at positions
  // 0..n-1; raises the task's revision. ErrInvalidState for a bad list or a
  // task that has subtasks, ErrRevisionConflict for a task not pending at
  // the expected revision, ErrNoRows for an unknown task.
  core::Result<TaskWithSubTasks> SetTaskSubTasks(const std::string& task_id, int64_t expected_revision,
                                                 std::vector<SubTaskDraft> items, core::Time now);
  // After the paused robot subtask's execution failed: that subtask becomes
  // "failed", the task's pending subtasks "stopped", the replacements are
  // appended after the highest position and the task runs again. All or
  // nothing.
  core::Result<TaskWithSubTasks> ApplyFailedRobotRecovery(const std::string& task_id, int64_t expected_revision,
                                                          const std::string& failed_subtask_id,
                                                          std::vector<SubTaskDraft> replacements, core::Time now);
  // A paused agent step (or robot skill paused by a server restart) without
  // execution goes back to pending; ErrInvalidState otherwise.
  core::Result<SubTask> ResumePausedAgentStep(const std::string& subtask_id, int64_t expected_revision,
                                              core::Time now);
  // Pending work whose every existing prerequisite is completed, by
  // position, then id.
  core::Result<std::vector<Task>> ListRunnableTasks(const std::string& workflow_id);
  core::Result<std::vector<SubTask>> ListRunnableSubTasks(const std::string& task_id);

  // ---- robot records (robots.cpp) ----
  // @@SECTION robots@@
  // The folder of published robot skill packages: <database folder>/robot-skills/packages.
  std::string RobotSkillPackageDir() const;
  // Inserts, or replaces the body of the same (name, version).
  core::Status SaveRobotSkillPackage(const RobotSkillPackage& pkg);
  core::Result<RobotSkillPackage> GetRobotSkillPackage(const std::string& name, const std::string& version);
  // Ordered by name, then version.
  core::Result<std::vector<RobotSkillPackage>> ListRobotSkillPackages();
  // ErrNotFound when no row was deleted.
  core::Status DeleteRobotSkillPackage(const std::string& name, const std::string& version);
  // Inserts, or replaces robot_id, status, last_seen_at and the body of the same pilot.
  core::Status SaveRobotPilot(const RobotPilot& pilot);
  core::Result<RobotPilot> GetRobotPilot(const std::string& pilot_instance_id);
  // The robot's most recently seen pilot, online or not.
  core::Result<RobotPilot> GetActiveRobotPilot(const std::string& robot_id);
  // Ordered by robot_id, then pilot_instance_id.
  core::Result<std::vector<RobotPilot>> ListRobotPilots();
  // Inserts, or replaces enabled and the body of the same (pilot, name, version).
  core::Status SaveRobotPilotSkill(const RobotPilotSkill& skill);
  // Replaces all skills of the pilot in one transaction; on any failure
  // (a duplicate name and version too) the previous skills remain.
  core::Status ReplaceRobotPilotSkills(const std::string& pilot_instance_id, std::vector<RobotPilotSkill> skills);
  core::Result<RobotPilotSkill> GetRobotPilotSkill(const std::string& pilot_instance_id, const std::string& name,
                                                   const std::string& version);
  // Ordered by name, then version.
  core::Result<std::vector<RobotPilotSkill>> ListRobotPilotSkills(const std::string& pilot_instance_id);
  // Inserts, or replaces status, revision, updated_at, the body and
  // subtask_id of the same id (project, robot and request key keep their
  // first values). Stores what it is given; checks no revision or status.
  core::Status SaveRobotExecution(const RobotExecution& exec);
  // Single executions and lists come with their artifacts attached.
  core::Result<RobotExecution> GetRobotExecution(const std::string& id);
  core::Result<RobotExecution> GetRobotExecutionByRequest(const std::string& project_id,
                                                          const std::string& request_key);
  // The subtask's execution updated last.
  core::Result<RobotExecution> GetRobotExecutionBySubTask(const std::string& subtask_id);
  // Newest first; empty ids do not filter; limit outside 1..200 means 100.
  core::Result<std::vector<RobotExecution>> ListRobotExecutions(const std::string& project_id,
                                                                const std::string& robot_id, int limit);
  // An event whose (execution, sequence) exists already is ignored; the stored one stays.
  core::Status AppendRobotExecutionEvent(const RobotExecutionEvent& event);
  // Events after after_sequence, ascending; limit outside 1..1000 means 500.
  core::Result<std::vector<RobotExecutionEvent>> ListRobotExecutionEvents(const std::string& execution_id,
                                                                          int64_t after_sequence, int limit);
  // One more than the greatest stored sequence, 1 when none (not reserved).
  core::Result<int64_t> NextRobotExecutionEventSequence(const std::string& execution_id);
  // Inserts, or replaces server_artifact_id, status and the body of the same (pilot, local artifact).
  core::Status SaveRobotArtifactMapping(const RobotArtifactMapping& mapping);
  core::Result<RobotArtifactMapping> GetRobotArtifactMapping(const std::string& pilot_instance_id,
                                                             const std::string& local_artifact_id);
  // The mappings whose body names the execution, in insertion order.
  core::Result<std::vector<RobotArtifactMapping>> ListRobotArtifactMappings(const std::string& execution_id);

  // ---- robot admission (admission.cpp) ----
  // @@SECTION admission@@
  // Nothing when neither a task nor a run other than the given ones, nor any
  // active execution, holds the robot; else the holder's ErrRobotReserved
  // error. Outside a transaction: AdmitRobotExecution checks again.
  core::Status CheckRobotAdmission(const std::string& robot_id, const std::string& task_id,
                                   const std::string& run_id);
  // The active run (of any kind) that holds the robot; ErrNotFound when none.
  core::Result<RunSession> GetRobotConversationRun(const std::string& robot_id);
  // The open task that holds the robot; ErrNotFound when none.
  core::Result<Task> GetRobotTask(const std::string& robot_id);
  // Admits a new execution, as the caller built it, in one transaction: the
  // same project and request key answers the stored execution (inserted =
  // false); otherwise the direct run or the task scope, the holders, the
  // named pilot (ErrNotFound when missing) and the robot's runtime project
  // are checked, a direct run is bound to the robot and the execution is
  // inserted. Nothing is written on failure.
  core::Result<RobotAdmission> AdmitRobotExecution(const RobotExecution& exec,
                                                   const std::string& requesting_agent_id);
  // The executions whose body names the run, newest update first, with
  // their artifacts.
  core::Result<std::vector<RobotExecution>> ListRobotExecutionsByRun(const std::string& run_id);

  // ---- runtime instances and port leases (runtime_instances.cpp) ----
  // @@SECTION runtime_instances@@
  // These take the caller's context: a cancelled or expired context ends
  // the call with the context's error. Single-instance reads fail with
  // robotruntime::ErrInstanceNotFound when no row matches.
  // Inserts, or replaces robot_id, status, revision, updated_at and the body of the same instance.
  core::Status SaveRuntimeInstance(const core::Context& ctx, const robotruntime::RuntimeInstance& inst);
  core::Result<robotruntime::RuntimeInstance> GetRuntimeInstance(const core::Context& ctx,
                                                                 const std::string& instance_id);
  // The robot's active instance updated last.
  core::Result<robotruntime::RuntimeInstance> GetActiveRuntimeByRobot(const core::Context& ctx,
                                                                      const std::string& robot_id);
  // The robot's instance updated last, whatever its status.
  core::Result<robotruntime::RuntimeInstance> GetLatestRuntimeByRobot(const core::Context& ctx,
                                                                      const std::string& robot_id);
  // Latest updated_at first, ties by instance_id.
  core::Result<std::vector<robotruntime::RuntimeInstance>> ListRuntimeInstances(const core::Context& ctx);
  // The instance's leased port (kept even outside the range), else the
  // lowest free port of [first_port, last_port], leased to it.
  // robotruntime::ErrPortUnavailable for an empty id, first_port <= 0,
  // last_port < first_port (nothing touched) or a fully leased range.
  core::Result<int> AcquireAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id,
                                                int first_port, int last_port);
  // Removes the instance's lease; no lease is no error.
  core::Status ReleaseAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id);

  // ---- pilot enrollments, credentials, desired skills (enrollments.cpp) ----
  // @@SECTION enrollments@@
  // Inserts all columns; a stored id or code fails with the unique-constraint error.
  core::Status SavePilotEnrollment(const PilotEnrollment& enrollment);
  core::Result<PilotEnrollment> GetPilotEnrollment(const std::string& id);
  // Claims the pending, unexpired enrollment with this code for the pilot
  // and stores the credential's digest as the pilot's only credential.
  // ErrNotFound for an unknown code; ErrRevisionConflict when it was used,
  // revoked or has expired (expires_at <= now). Nothing is written on failure.
  core::Result<PilotEnrollment> ClaimPilotEnrollment(const std::string& code, const std::string& pilot_instance_id,
                                                     const std::string& credential, core::Time now);
  // Pending -> revoked; ErrNotFound when no pending enrollment has the id.
  core::Status RevokePilotEnrollment(const std::string& id);
  // The credential whose digest matches the presented text, revoked or
  // not, carrying the presented text; ErrNotFound when none.
  core::Result<PilotCredential> GetPilotCredential(const std::string& presented);
  // Inserts, or replaces version, enabled and updated_at of the same (robot, name).
  core::Status SaveRobotDesiredSkill(const RobotDesiredSkill& skill);
  // Deleting a missing row is no error.
  core::Status DeleteRobotDesiredSkill(const std::string& robot_id, const std::string& name);
  // Ordered by name.
  core::Result<std::vector<RobotDesiredSkill>> ListRobotDesiredSkills(const std::string& robot_id);

  // ---- task continuation (continuation.cpp) ----
  // @@SECTION continuation@@
  // Continues a paused task with the prepared run (source interaction set,
  // this task, "queued", "task_execution") in one transaction: inserts the
  // run and moves the task to "running". While a continuation of the same
  // interaction is going, returns that run with Started false. After an
  // earlier continuation ended, fails ErrContinuationInterrupted unless
  // allow_interrupted_retry. A failed read of the task after an otherwise
  // finished call is returned as the error, carrying the TaskContinuation
  // (with the run) as error data.
  core::Result<TaskContinuation> StartTaskContinuation(const std::string& task_id, int64_t expected_revision,
                                                       const RunSession& prepared, bool allow_interrupted_retry,
                                                       core::Time now);
  // The task's latest answered interaction not yet handled; ErrNotFound
  // when none.
  core::Result<Interaction> GetUnhandledAnsweredInteractionForTask(const std::string& task_id);

  // ---- plan proposals (proposals.cpp) ----
  // @@SECTION proposals@@
  // Stores the validated draft as the project's ready proposal, revising
  // the ready one in place when it came from the same conversation.
  // ErrWorkflowExists while the project has an open workflow or a ready
  // proposal of another conversation.
  core::Result<PlanProposal> SubmitPlanProposal(const std::string& project_id, const std::string& conversation_id,
                                                WorkflowDraft draft, const std::string& summary,
                                                const core::Json& approved_scope,
                                                const std::string& document_markdown, core::Time now);
  // ErrNotFound when no row has this id.
  core::Result<PlanProposal> GetPlanProposal(const std::string& proposal_id);
  // The project's ready proposal (the one updated last), or ErrNotFound.
  core::Result<PlanProposal> GetActivePlanProposal(const std::string& project_id);
  // Ready -> discarded; ErrRevisionConflict otherwise (an unknown id too).
  core::Result<PlanProposal> DiscardPlanProposal(const std::string& proposal_id, int64_t expected_revision,
                                                 core::Time now);
  // Ready -> approved, creating the running workflow with its tasks and
  // subtasks and putting the project in mode "running", all in one
  // transaction.
  core::Result<WorkflowView> ApprovePlanProposal(const std::string& proposal_id, int64_t expected_revision,
                                                 core::Time now);

  // ---- semantic maps, generations, queries, updates (maps.cpp) ----
  // @@SECTION maps@@
  // Creates the project's missing maps; returns them as ListSemanticMaps.
  core::Result<std::vector<SemanticMap>> EnsureSemanticMaps(const std::string& project_id, core::Time now);
  // "real_map" before "simulation_map"; empty when none.
  core::Result<std::vector<SemanticMap>> ListSemanticMaps(const std::string& project_id);
  // ErrInvalidState for a slot other than the two names; ErrNotFound when
  // the project has no map in the slot.
  core::Result<SemanticMap> GetSemanticMap(const std::string& project_id, const std::string& slot);
  core::Result<SemanticMap> GetSemanticMapByID(const std::string& map_id);
  // The generation record of a map (by row identifier), or ErrNotFound.
  core::Result<MapGeneration> getMapGeneration(const std::string& map_id, int64_t generation);
  // Closes the current generation and opens the next one, empty, at
  // revision 0; ErrRevisionConflict when the map's revision moved.
  core::Result<SemanticMap> CreateMapGeneration(const std::string& project_id, const std::string& slot,
                                                int64_t expected_revision, const std::string& reason,
                                                core::Time now);
  // The generation must be the map's current one (ErrStaleMapGeneration) and
  // every entity must exist in it, not removed (ErrNotFound).
  core::Status ValidateMapReference(const std::string& project_id, const std::string& slot, int64_t generation,
                                    const std::vector<std::string>& entity_ids);
  // Every entity and relation of the generation (0: the current one);
  // relations touching a removed entity are left out. An older or closed
  // generation is read-only and its map shows that generation's number,
  // last revision and closing time.
  core::Result<MapSnapshot> GetMapSnapshot(const std::string& project_id, const std::string& slot,
                                           int64_t generation);
  // The matching subset: matched entities with their related neighbours,
  // matched relations with their endpoint entities. At least one entity or
  // relation filter is required ("map.query 必须提供至少一个过滤条件").
  core::Result<MapSnapshot> QuerySemanticMap(const std::string& project_id, const std::string& slot,
                                             const MapQuery& query);
  // Applies the batch to the current generation in one transaction at the
  // expected revision and returns the new snapshot. Automatic sources
  // never overwrite or remove content a user set by hand.
  core::Result<MapSnapshot> ApplyMapUpdate(const std::string& project_id, const std::string& slot, core::Time now,
                                           MapUpdate update);
  // The entity linked to a source object in the current generation;
  // ErrNotFound when there is no link or the entity is removed.
  core::Result<std::string> ResolveMapSourceEntity(const std::string& project_id, const std::string& slot,
                                                   int64_t generation, const std::string& source,
                                                   const std::string& source_id);
  // A source object of that source linked to the entity; ErrNotFound when none.
  core::Result<std::string> ResolveMapEntitySource(const std::string& project_id, const std::string& slot,
                                                   int64_t generation, const std::string& source,
                                                   const std::string& entity_id);

 private:
  Store() = default;
  // Tests reach the connection directly (testutil.h).
  friend struct StoreTestPeer;

  // Private helpers of the areas (each area adds its own block).
  // projects helpers
  // Ensures the system default project and every known owner's Default
  // Project, and moves their conversations without project into it. The
  // last step of Migrate, at every start.
  core::Status ensureMigratedDefaultProjects();
  // Makes the project active when no project of the database is active.
  core::Status activateIfNoneTx(Conn& tx, const std::string& project_id, core::Time now);
  // Why a guarded rename changed no row.
  core::Error projectWriteError(const std::string& owner_id, const std::string& project_id,
                                int64_t expected_revision);
  // The workspace folder of a project beside the database file, created
  // with mode 0700.
  core::Result<std::string> ensureProjectWorkspace(const std::string& project_id);

  // maps helpers
  // Creates the project's missing maps inside the caller's transaction.
  core::Status ensureSemanticMapsTx(Conn& tx, const std::string& project_id, core::Time now);
  // Reads on a connection the caller holds (ErrNotFound when absent).
  core::Result<SemanticMap> getSemanticMapTx(Conn& s, const std::string& project_id, const std::string& slot);
  core::Result<SemanticMap> getSemanticMapByIDTx(Conn& s, const std::string& map_id);
  core::Result<MapGeneration> getMapGenerationTx(Conn& s, const std::string& map_id, int64_t generation);
  // conversations helpers
  // GetChatSession on a connection the caller holds.
  core::Result<ChatSession> getChatSessionTx(Conn& s, const std::string& conversation_id);
  // The writability check of RequireWritableConversation without the lock.
  core::Result<WritableConversation> requireWritableConversation(const std::string& owner_id,
                                                                 const std::string& conversation_id);
  // Sets archived_at on the owner's open conversation in the project;
  // ErrNotFound when no row changed.
  core::Status archiveChatSessionTx(Conn& s, const std::string& owner_id, const std::string& project_id,
                                    const std::string& conversation_id, core::Time at);
  // Reads messages with their run's start time: tail follows
  // "... FROM chat_messages m LEFT JOIN run_sessions r ON r.id = m.run_id "
  // (for example "WHERE m.session_id = ? ORDER BY m.id").
  core::Result<std::vector<ChatMessage>> listChatMessagesQuery(Conn& s, std::string_view tail,
                                                               const std::vector<Arg>& args);
  // workflows helpers (validateDraft and the row scanners are in workflows.h)
  friend class WorkflowsTestAccess;
  // Reads on a connection the caller holds; ErrNotFound (bare) when absent,
  // any other failure as it is.
  core::Result<Workflow> getWorkflowTx(Conn& s, const std::string& id);
  core::Result<Task> getTaskTx(Conn& s, const std::string& id);
  core::Result<SubTask> getSubTaskTx(Conn& s, const std::string& id);
  // Plan order (position, then id).
  core::Result<std::vector<Task>> listTasksQuery(Conn& s, const std::string& workflow_id);
  core::Result<std::vector<SubTask>> listSubTasksQuery(Conn& s, const std::string& task_id);
  // The whole view through s (inside a transaction it sees its writes);
  // never a partial view.
  core::Result<WorkflowView> getWorkflowViewQuery(Conn& s, const std::string& workflow_id);
  // Writes the snapshot of the workflow as it stands in tx for revision.
  core::Status saveWorkflowRevisionTx(Conn& tx, const std::string& workflow_id, int64_t revision,
                                      core::Time now);
  // Replaces the workflow's tasks, subtasks and dependencies with the
  // draft's (which must have passed validateDraft). Identifiers already
  // taken elsewhere get new ones. Writes nothing to the workflow row and no
  // snapshot; the caller rolls back on failure.
  core::Status replacePlanTx(Conn& tx, const Workflow& workflow, const WorkflowDraft& draft, core::Time now);
  // robots helpers
  core::Result<RobotPilot> ReadRobotPilot(Conn& s, const std::string& pilot_instance_id);
  // The robot's pilot with the latest last_seen_at; ErrNotFound when none.
  core::Result<RobotPilot> ReadActiveRobotPilot(Conn& s, const std::string& robot_id);
  // A plain insert of a new execution (no upsert).
  core::Status InsertRobotExecution(Conn& s, const RobotExecution& exec);
  // The one execution selected by sql (first column: body), artifacts
  // attached when attach is set; ErrNotFound when no row.
  core::Result<RobotExecution> ReadRobotExecution(Conn& s, std::string_view sql, const std::vector<Arg>& args,
                                                  bool attach);
  core::Result<RobotExecution> ReadRobotExecutionByRequest(Conn& s, const std::string& project_id,
                                                           const std::string& request_key, bool attach);
  // Every execution selected by sql (first column: body), all rows read
  // first, then artifacts attached to each.
  core::Result<std::vector<RobotExecution>> QueryRobotExecutions(Conn& s, std::string_view sql,
                                                                 const std::vector<Arg>& args);
  // Replaces exec.artifact_sync with its stored mappings and adds the
  // "artifact://" reference of each synced one to artifact_refs.
  core::Status AttachRobotExecutionArtifacts(Conn& s, RobotExecution& exec);
  core::Result<std::vector<RobotArtifactMapping>> ReadRobotArtifactMappings(Conn& s,
                                                                            const std::string& execution_id);
  // runtime_instances helpers
  // The robot's instance with the latest updated_at; robotruntime::ErrInstanceNotFound when none.
  core::Result<robotruntime::RuntimeInstance> ReadLatestRuntimeByRobot(Conn& s, const std::string& robot_id);
  // subtask_plans helpers
  // GetTask and ListSubTasks of the task.
  core::Result<TaskWithSubTasks> readTaskWithSubTasks(const std::string& task_id);
  // map queries and updates helpers
  // The map seen from a generation (0: current) with the generation record
  // and the read-only flag; no entities or relations yet.
  core::Result<MapSnapshot> mapSnapshotViewTx(Conn& s, const std::string& project_id, const std::string& slot,
                                              int64_t generation);
  // Entities of the generation matching the entity filters except the
  // region, ordered by type, name, id.
  core::Result<std::vector<MapEntity>> queryMapEntitiesTx(Conn& s, const std::string& map_id,
                                                          int64_t generation, const MapQuery& query);
  // Relations between non-removed entities matching the relation filters,
  // ordered by predicate, subject, object, id.
  core::Result<std::vector<MapRelation>> queryMapRelationsTx(Conn& s, const std::string& map_id,
                                                             int64_t generation, const MapQuery& query);
  core::Result<std::vector<MapEntity>> filterEntitiesInRegionTx(Conn& s, const std::string& map_id,
                                                                int64_t generation, const std::string& region_id,
                                                                std::vector<MapEntity> entities);
  core::Result<std::pair<std::vector<MapEntity>, std::vector<MapRelation>>> limitMapQuerySubsetTx(
      Conn& s, const std::string& map_id, int64_t generation, std::vector<MapEntity> entities,
      std::vector<MapRelation> relations, const MapQuery& query);
  // ErrNotFound (bare) when absent.
  core::Result<MapEntity> getMapEntityTx(Conn& s, const std::string& map_id, int64_t generation,
                                         const std::string& entity_id);
  core::Result<MapRelation> getMapRelationTx(Conn& s, const std::string& map_id, int64_t generation,
                                             const std::string& relation_id);
  // ErrNotFound unless every entity exists in the generation, not removed.
  core::Status activeEntitiesExistTx(Conn& s, const std::string& map_id, int64_t generation,
                                     const std::vector<std::string>& entity_ids);
  // The entity of a source link, or ErrNotFound.
  core::Result<std::string> findMapSourceLinkTx(Conn& s, const std::string& map_id, int64_t generation,
                                                const std::string& source, const std::string& source_id);
  // artifacts helpers
  // The writer of PutArtifact, PutUserArtifact and PutArtifactWithID.
  core::Result<Artifact> putArtifactWithOwner(const std::string& id, const std::string& owner_id,
                                              const std::string& media_type, const std::string& summary,
                                              const std::string& metadata, std::string_view content);
  // runs helpers
  // GetRunSession on a connection the caller holds.
  core::Result<RunSession> getRunSessionTx(Conn& s, const std::string& run_id);
  // One guarded UPDATE "SET <assignments>" (args bind them) of the run while
  // its status is in allowed (empty: the active ones); returns the run read
  // back, or ErrNotFound / ErrInvalidState when no row changed.
  core::Result<RunSession> guardedRunUpdate(const std::string& run_id, const std::string& assignments,
                                            std::vector<Arg> args, const std::vector<std::string>& allowed,
                                            const std::string& failure);
  // admission helpers
  // The robot holder checks, on a plain connection or inside a transaction;
  // each fails with ErrRobotReserved wrapped with the holder. An empty id
  // to leave out leaves nothing out.
  // Another open task, or another active run, that has the robot.
  core::Status robotReservation(Conn& s, const std::string& robot_id, const std::string& leave_out_task_id,
                                const std::string& leave_out_run_id);
  // An active execution of the robot that does not belong to the task.
  core::Status robotExecutionReservation(Conn& s, const std::string& robot_id,
                                         const std::string& leave_out_task_id);
  // The robot's most recently seen pilot reports work or a busy robot.
  core::Status robotPhysicalReservation(Conn& s, const std::string& robot_id);
  // The workflow, task, subtask, skill and approved scope of a task
  // execution; every refusal is ErrInvalidState.
  core::Status validateRobotTaskAdmission(Conn& s, const RobotExecution& exec);
  // assignment helpers
  // The three holder checks for assigning the robot to the task.
  core::Status taskRobotReservations(Conn& s, const std::string& robot_id, const std::string& task_id);
  // interactions helpers
  // Moves a pending interaction to status with the given reply and times;
  // ErrNotPending when it is not pending.
  core::Status finalizeInteraction(const std::string& id, const std::string& status, const std::string& reply,
                                   std::optional<core::Time> answered_at, std::optional<core::Time> expired_at);
  // session_settings helpers
  // GetSessionAgentModel on a connection the caller holds.
  core::Result<SessionAgentModel> getSessionAgentModelTx(Conn& s, const std::string& session_id,
                                                         const std::string& agent_id);
  // migrate helpers
  // Migrate's history check and missing migrations up to last_version,
  // without the default projects (tests build older layouts with it).
  core::Status migrateTo(int last_version);
  // @@PRIVATE@@

  Database db_;
  log::Logger logger_;
  std::string artifact_dir_;
  std::string database_path_;
  // Orders the writes that decide whether a project or conversation may be
  // written and then write it. Not re-entrant.
  std::mutex project_write_mu_;
};

}  // namespace talveron::store
