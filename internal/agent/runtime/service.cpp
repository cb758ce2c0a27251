/*
 * Turns a user's chat message into one agent run and holds the parts that work needs: session
 * table, runtime builder, run loop and publisher. A message passes through checks, waits for its
 * conversation's lock, gets a runtime, is stored together with a run record, and is then run to
 * its end on the calling thread. The lock is taken before the runtime is chosen and the history
 * loaded, so messages of one conversation run one after another. The profile loader and skill
 * store can be swapped while the service lives; they sit behind one mutex, and a swap drops the
 * cached runtimes.
 */
#include "internal/agent/runtime/service.h"

#include <algorithm>
#include <future>
#include <map>
#include <utility>

#include "internal/agent/kernel/message_json.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runner/context_summary.h"
#include "internal/agent/runner/delegation_tool.h"
#include "internal/agent/runtime/conversation_approvals.h"
#include "internal/agent/runtime/errors.h"
#include "internal/agent/runtime/run_options.h"
#include "internal/agent/runtime/title.h"
#include "internal/agent/team/registry.h"
#include "internal/skill/store.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/session_settings.h"
#include "internal/store/step.h"
#include "internal/tool/scope.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

namespace {

// An empty run id tells the caller that the message failed before a run was stored; failures after
// the intake's commit pass the id along.
app::ChatOutcome Failed(core::Error err, std::string run_id = "") {
  return app::ChatOutcome{std::move(run_id), std::move(err)};
}

// Translates just the store's "not found" into the error callers of this service know; other
// errors pass through unchanged.
core::Error SessionErrorOf(const core::Error& err) {
  return core::Is(err, store::ErrNotFound) ? ErrSessionNotFound : err;
}

}  // namespace

// The result keeps the clock's address, so the clock must outlive whatever is built from these
// areas.
runner::StoreAreas AgentStoreAreas(const StoreAreas& areas, const core::Clock& clock) {
  return {areas.runs, areas.spans, areas.metering, areas.artifacts, areas.contexts, &clock};
}

// The other members read deps_, not the moved-from deps, so deps_ has to be initialized ahead of
// them. Several lambdas capture this and run later; the one given to conversations_ dereferences
// models_, which exists only once the body below has made it, so no conversation may be created
// during construction.
Service::Service(Deps deps, const core::Clock& clock)
    : deps_(std::move(deps)),
      clock_(clock),
      profiles_(deps_.profiles),
      skills_(deps_.skills),
      allow_host_execution_(deps_.allow_host_execution),
      sessions_(clock_),
      toolchain_(
          deps_.tools, *deps_.store.session_settings, [this] { return HostExecutionAllowed(); }, deps_.logger),
      project_(*deps_.store.conversations, *deps_.store.projects, [this] { return SkillStore(); }),
      builder_(AgentStoreAreas(deps_.store, clock_), *deps_.store.session_settings, *deps_.llm, *deps_.retry_pause,
               deps_.build_model, deps_.logger),
      context_(*deps_.store.conversations, *deps_.store.contexts, *deps_.store.artifacts),
      publisher_(*deps_.bus, nullptr, clock_),
      approvals_(deps_.interactions == nullptr
                     ? nullptr
                     : std::make_unique<ConversationApprovals>(*deps_.store.runs, deps_.interactions, publisher_,
                                                               clock_, deps_.logger)),
      loop_(RunLoopDeps{deps_.store.runs, deps_.store.conversations, &publisher_, &roster_, approvals_.get(),
                        deps_.direct_robot, deps_.logger},
            clock_),
      conversations_(
          *deps_.store.conversations, clock_,
          [this](const std::string& session_id) { return models_->InitializeSessionModels(session_id); }, nullptr,
          deps_.logger) {
  // The builder is constructed without its tool and project sources and gets them here, before
  // models_ receives a pointer to it.
  builder_.SetAgentSources(&toolchain_, &project_);
  SessionModelsDeps models;
  models.conversations = deps_.store.conversations;
  models.session_settings = deps_.store.session_settings;
  models.registry = deps_.llm.get();
  models.builder = &builder_;
  models.sessions = &sessions_;
  models.roster = &roster_;
  // Asks for the loader at each call instead of holding one, so that a loader given to SetProfiles
  // later is the one used.
  models.profiles = [this] { return Profiles(); };
  models.require_writable = [this](const std::string& user_id, const std::string& session_id) {
    return RequireWritableSession(user_id, session_id);
  };
  models.recipient = [this](const std::string& user_id, const std::string& session_id, const std::string& agent_id) {
    return ConversationRecipient(user_id, session_id, agent_id);
  };
  models_ = std::make_unique<SessionModels>(std::move(models));
  // A reader supplied by the caller is kept; otherwise runs are read back from the run store. The
  // lambda captures the store pointer alone, not this.
  if (!deps_.read_run) {
    store::Runs* runs = deps_.store.runs;
    deps_.read_run = [runs](const std::string& run_id) { return runs->GetRunSession(run_id); };
  }
}

Service::~Service() = default;

// Null when the service was built without interactions. The service keeps ownership, so the
// pointer must not outlive it.
ApprovalWaiter* Service::Approvals() const { return approvals_.get(); }

// The target goes in as a one-element recipient list even when it is empty; an empty entry is
// later resolved to the leader.
app::ChatOutcome Service::HandleChat(const core::Context& ctx, const app::ChatMessage& message) {
  return HandleMessageInternal(ctx, message.user_id, message.session_id, message.text, message.attachments,
                               message.reasoning_effort, message.reasoning_visibility, message.interaction_mode, "",
                               {message.target_agent_id});
}

// Plain text entry: no attachments, no reasoning overrides, collaboration mode and no recipient,
// which means the leader answers.
app::ChatOutcome Service::HandleMessage(const core::Context& ctx, const std::string& user_id,
                                        const std::string& session_id, const std::string& text) {
  return HandleMessageInternal(ctx, user_id, session_id, text, {}, "", "", std::string(kModeCollaboration), "", {});
}

// Must be called with the conversation's lock held, as HandleMessageInternal does. The leader
// starts from the conversation's own runtime, adjusted to the run's options, while another agent
// gets a runtime built from its profile for this message.
core::Result<std::shared_ptr<const SessionRuntime>> Service::ChooseRuntime(
    const core::Context& ctx, const std::string& session_id, const AgentInfo& agent, const std::string& effort,
    const std::string& visibility, const std::string& mode) {
  const std::string leader = sessions_.LeaderID();
  if (agent.id == leader) {
    auto base = models_->RuntimeForLocked(ctx, session_id);
    if (!base) return base;
    if (mode == kModePlan) {
      // The leader plans on a one-off runtime of its own; the cached one
      // stays as it is for the next collaboration message.
      return BuildPurposeRuntime(ctx, session_id, agent.id, std::string(kRunKindConversation),
                                 {std::string(kModePlan)});
    }
    return models_->RuntimeForRunOptions(ctx, session_id, *base, effort, visibility);
  }
  auto prof = models_->ProfileForAgent(agent.id);
  if (!prof) return core::Fail(prof.error());
  // The loaded profile is shared, so the visibility override goes into a copy and ends with this
  // message. An empty value or kInherit leaves the profile's own setting.
  profile::Profile copy = **prof;
  if (!visibility.empty() && visibility != kInherit) copy.reasoning_visibility = visibility;
  return models_->BuildConversationAgentRuntime(ctx, session_id, agent.id, copy, {effort});
}

// Returns only when the run has ended or the message was refused. The numbered steps depend on
// their order: checks that need no lock come first, then the lock, then what must not change under
// a running message. The local guards unwind in reverse: the run is cancelled and unregistered,
// the agent goes idle, the conversation's lock is let go, and the deferred sync comes last.
app::ChatOutcome Service::HandleMessageInternal(const core::Context& ctx, const std::string& user_id,
                                                const std::string& session_id, const std::string& text_in,
                                                const std::vector<std::string>& attachment_ids,
                                                const std::string& effort, const std::string& visibility,
                                                const std::string& mode, const std::string& source_interaction_id,
                                                const std::vector<std::string>& recipient_ids) {
  // The message's store calls on this thread (the checks, the intake, the
  // run's steps and its end) wait for the disk once, when the call returns,
  // after the conversation's lock is let go, instead of once each. Clients
  // learn of them only through the run's events, which reach them after
  // the journal's commit of the event and its sync, and that sync covers
  // every commit made before it.
  store::DeferredSync synced_on_return;

  // 1-2: the options and the text.
  if (auto valid = ValidateRunReasoningOptions(effort, visibility); !valid) return Failed(valid.error());
  if (auto valid = ValidateInteractionMode(mode); !valid) return Failed(valid.error());
  const std::string text(core::TrimUnicodeSpace(text_in));
  // Text of blanks alone counts as empty after the trim, yet it is accepted when at least one
  // attachment comes with it.
  if (text.empty() && attachment_ids.empty()) return Failed(ErrEmptyMessage);

  // 3: the attachments.
  const std::string question = text.empty() ? std::string(kImageOnlyQuestion) : text;
  auto resolved = context_.ResolveAttachments(user_id, question, attachment_ids);
  if (!resolved) return Failed(resolved.error());

  // 4-5: the conversation.
  std::string title = ConversationTitle(text, resolved->attachments);
  auto loaded = LoadOrCreateSession(user_id, session_id, title.empty() ? std::string(kDefaultTitle) : title);
  if (!loaded) return Failed(loaded.error());
  // From here on the loaded id is used, since session_id is empty when the conversation was just
  // created.
  const std::string conversation_id = loaded->id;
  // An early refusal before any waiting or model work; the intake checks again under the project
  // lock, because the state may change in between.
  auto writable = RequireWritableSession(user_id, conversation_id);
  if (!writable) return Failed(writable.error());

  // 6: the addressed agent.
  std::string addressed = recipient_ids.empty() ? "" : std::string(core::TrimUnicodeSpace(recipient_ids.front()));
  auto agent = ConversationRecipient(user_id, conversation_id, addressed);
  if (!agent) return Failed(agent.error());

  // 7-8: the conversation's lock, held until the run has ended.
  auto held = sessions_.LockSession(conversation_id);
  // Waiting for the lock may take as long as another run; a caller who gave up meanwhile must not
  // start one of its own.
  if (auto err = ctx.Err()) return Failed(*err);

  // 9-11: the runtime and the latest message.
  auto chosen = ChooseRuntime(ctx, conversation_id, *agent, effort, visibility, mode);
  if (!chosen) return Failed(chosen.error());
  std::shared_ptr<const SessionRuntime> runtime = *chosen;
  kernel::Message latest = std::move(resolved->message);
  // A model without vision gets a message that refers to the attachments instead of carrying them.
  // Only the message was moved out of resolved, so its attachment list is still usable here and in
  // the metadata below.
  if (!resolved->attachments.empty() && !runtime->supports_vision) {
    latest = AttachmentReferenceMessage(question, resolved->attachments);
  }

  // 12: the execution policy.
  auto policy = deps_.store.session_settings->GetSessionExecutionPolicy(conversation_id);
  if (!policy) return Failed(core::Error::Wrap("加载会话执行策略失败", policy.error()));

  // 13: the addressed agent runs until the call returns.
  roster_.SetStatus(agent->id, kAgentRunning, kActivityHandlingMessage);
  // Sets the agent idle on every way out, including the early failures below, so that a refused
  // message does not leave it shown as running.
  struct StatusBack {
    runtime::Roster& roster;
    std::string id;
    ~StatusBack() { roster.SetStatus(id, kAgentIdle, kActivityStandby); }
  } status_back{roster_, agent->id};

  // 14: the model context.
  auto history = context_.LoadContextHistory(conversation_id, runtime->supports_vision, agent->id);
  if (!history) return Failed(history.error());

  // 15-16: the user message and the run record, one time stamp.
  const core::Time now = clock_.Now();
  store::ChatMessage user_message;
  user_message.id = store::NewChatMessageID();
  user_message.session_id = conversation_id;
  // Stored as plain text whatever form the model gets; the attachments are kept beside it as
  // artifact references and metadata.
  user_message.message = kernel::MessageToJson(kernel::UserMessage(question));
  user_message.artifact_refs = attachment_ids;
  {
    core::Json metadata = core::Json::object();
    if (resolved->attachments.empty()) {
      // No attachments is written as an explicit null, not as an empty array or a missing key.
      metadata["attachments"] = nullptr;
    } else {
      core::Json list = core::Json::array();
      for (const auto& a : resolved->attachments) list.push_back(ToJson(a));
      metadata["attachments"] = std::move(list);
    }
    metadata["target_agent_id"] = agent->id;
    user_message.metadata = core::Marshal(metadata);
  }
  user_message.created_at = now;
  store::RunSession run;
  run.id = "run-" + core::NewUUID();
  run.conversation_id = conversation_id;
  run.source_interaction_id = source_interaction_id;
  // The prefix is the same whichever agent is addressed, so runs of one conversation share a
  // context id: conversation "c1" gives "leader:c1".
  run.context_id = "leader:" + conversation_id;
  run.agent_id = agent->id;
  run.agent_name = runtime->profile ? runtime->profile->name : "";
  run.provider = runtime->model_resolution.provider;
  run.endpoint = runtime->model_resolution.resolved_endpoint;
  run.model = runtime->model_resolution.resolved_model;
  run.trace_id = core::NewUUID();
  run.status = "running";
  run.started_at = now;
  run.updated_at = now;
  std::string workspace_root;
  // The check that the conversation may be written, the message, the
  // conversation's new time and title and the run are one step: one lease
  // of the connection, taken under the project write lock and held until
  // the commit, so that nothing comes between the check and the writes;
  // committed together, or not at all, after that lock is let go.
  store::Step intake;
  // The callback also fills run.project_id and workspace_root from the project read under the
  // lock. The id must be set before CreateRunSession, and the root is needed later for the
  // execution scope. The first error it returns ends the step and leads to the rollback.
  auto step = deps_.store.conversations->WithWritableConversation(
      user_id, conversation_id, [&](const store::ChatSession& current, const store::Project& project) -> core::Status {
        run.project_id = project.id;
        workspace_root = project.workspace_root;
        store::Conversations& conversations = *deps_.store.conversations;
        if (auto appended = conversations.AppendChatMessage(user_message); !appended) return appended;
        if (auto touched = conversations.TouchChatSession(conversation_id, now); !touched) {
          return touched;
        }
        // current is const, so titling works on a copy. A title that cannot be saved is logged
        // there and does not fail the intake.
        store::ChatSession session = current;
        MaybeAutoTitleSession(session, text, resolved->attachments);
        return deps_.store.runs->CreateRunSession(run);
      });
  if (!step) {
    intake.Rollback();
    return Failed(SessionErrorOf(step.error()));
  }
  if (auto committed = intake.Commit(); !committed) return Failed(SessionErrorOf(committed.error()));

  // 17: the stored run. A run that cannot be read back is finished
  // "failed" at once, so that it never stays running until a restart.
  auto stored = deps_.read_run(run.id);
  if (!stored) {
    // Finishes the run only from status "running", the one it was stored with. If that fails too,
    // the caller gets both errors joined, still with the run id.
    auto finished =
        deps_.store.runs->FinishRunSession(run.id, {"running"}, "failed", stored.error().Message(), clock_.Now());
    if (!finished) return Failed(core::Error::Join({stored.error(), finished.error()}), run.id);
    return Failed(stored.error(), run.id);
  }
  deps_.logger.Info("run 开始", {{"run_id", stored->id},
                                 {"session_id", conversation_id},
                                 {"user_id", user_id},
                                 {"agent", run.agent_name},
                                 {"trace_id", stored->trace_id},
                                 {"history_len", static_cast<int64_t>(history->messages.size())}});

  // 18: the run context, detached from the caller's.
  auto [run_ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Detaching means that a caller who goes away does not stop the run; it is stopped through
  // cancel, which the active run also holds.
  run_ctx = runner::WithRunArtifactRefs(run_ctx, attachment_ids);
  // Hands over the revision of the summary that the loaded history came with, along with the ids
  // under which a new summary belongs.
  run_ctx = runner::WithSummaryPersistence(
      run_ctx, runner::SummaryPersistence{stored->context_id, stored->project_id, conversation_id, "", user_message.id,
                                          history->summary.revision});
  // The scope tells tools for whom and where they act. Run fields come from the stored record, and
  // the policy is the one read at step 12, so a later change to it does not alter this scope.
  tool::ExecutionScope scope;
  scope.run_kind = stored->kind;
  scope.run_id = stored->id;
  scope.agent_id = stored->agent_id;
  scope.robot_id = agent->robot_id;
  scope.interaction_mode = mode;
  scope.session_id = conversation_id;
  scope.project_id = stored->project_id;
  scope.owner_id = user_id;
  scope.workspace_root = workspace_root;
  // Without a skill store the root keeps its default value.
  if (auto skills = SkillStore()) scope.skills_root = skills->Dir();
  scope.execution_mode = policy->mode;
  // The conversation's own choice and the service-wide permission stay two separate fields, so
  // neither hides the other.
  scope.host_execution_enabled = policy->host_execution_enabled;
  scope.host_execution_allowed = HostExecutionAllowed();
  run_ctx = tool::WithExecutionScope(run_ctx, std::move(scope));

  // 19: the active run.
  std::promise<void> done;
  // Registration shares the cancel function and a future for the run's end, so that others can
  // stop the run and wait for it. The future is shared because there may be more than one waiter.
  sessions_.Register(ActiveRun{user_id, stored->project_id, conversation_id, stored->context_id, stored->id, runtime,
                               cancel, done.get_future().share()});
  // Runs however the call leaves from here. It cancels first, then wakes the waiters, then
  // unregisters, so a waiter may wake while the run is still in the table and its conversation
  // still locked. The promise is declared earlier and therefore outlives this guard.
  struct CleanUp {
    SessionTable& sessions;
    core::CancelFunc cancel;
    std::promise<void>& done;
    std::string context_id, run_id, session_id;
    ~CleanUp() {
      cancel();
      done.set_value();
      sessions.Unregister(context_id, run_id, session_id);
    }
  } clean_up{sessions_, cancel, done, stored->context_id, stored->id, conversation_id};

  // 20-21: "run.started", then the run.
  publisher_.PublishRunState(runtime.get(), kEventRunStarted, *stored);
  auto result = loop_.Run(run_ctx, *runtime, *stored, std::move(history->messages), std::move(latest));
  if (!result) return Failed(result.error(), stored->id);
  return app::ChatOutcome{stored->id, std::nullopt};
}

core::Result<store::WritableConversation> Service::RequireWritableSession(const std::string& user_id,
                                                                          const std::string& session_id) {
  auto writable = deps_.store.conversations->RequireWritableConversation(user_id, session_id);
  if (!writable && core::Is(writable.error(), store::ErrNotFound)) return core::Fail(ErrSessionNotFound);
  return writable;
}

// A given id is only loaded, never created, and title is then ignored. An empty id creates a
// conversation with the title cut to length.
core::Result<store::ChatSession> Service::LoadOrCreateSession(const std::string& user_id, const std::string& session_id,
                                                              const std::string& title) {
  if (!session_id.empty()) {
    auto writable = RequireWritableSession(user_id, session_id);
    if (!writable) return core::Fail(writable.error());
    return writable->conversation;
  }
  app::NewConversation request;
  request.user_id = user_id;
  request.title = CutTitle(title);
  auto created = conversations_.Create(request);
  if (!created) {
    // A failure in the setup step gets a prefix and the "not found" translation; failures of other
    // steps are returned as they came.
    if (created.error().step == app::ConversationStep::kSetup) {
      return core::Fail(core::Error::Wrap("初始化会话 Agent 模型失败", SessionErrorOf(created.error().error)));
    }
    return core::Fail(created.error().error);
  }
  const store::ChatSession& session = *created;
  deps_.logger.Info("会话已创建", {{"session_id", session.id}, {"user_id", user_id}, {"title", session.title}});
  return session;
}

// Replaces only a default title, so a name chosen earlier is not overwritten. The caller's session
// changes only once the store has taken the new title; an empty title or a failed update leaves it
// as it was.
void Service::MaybeAutoTitleSession(store::ChatSession& session, const std::string& text,
                                    const std::vector<MessageAttachment>& attachments) {
  if (!IsDefaultTitle(session.title)) return;
  std::string title = ConversationTitle(text, attachments);
  if (title.empty()) return;
  if (auto updated = deps_.store.conversations->UpdateChatSessionTitle(session.id, title); !updated) {
    deps_.logger.Warn("会话自动命名失败", {{"session_id", session.id}, {"error", updated.error()}});
    return;
  }
  session.title = title;
  deps_.logger.Info("会话已自动命名", {{"session_id", session.id}, {"title", title}});
}

// Lists the agents a conversation may address: the roster filtered by the project's bindings and
// by where each robot last ran. The user must own the conversation, and a failed lookup ends the
// call instead of giving a shorter list.
core::Result<std::vector<AgentInfo>> Service::ListConversationRecipients(const std::string& user_id,
                                                                         const std::string& session_id) {
  if (auto owned = models_->RequireOwnedSession(user_id, session_id); !owned) return core::Fail(owned.error());
  auto session = deps_.store.conversations->GetChatSession(session_id);
  if (!session) return core::Fail(session.error());
  auto bindings = deps_.store.projects->GetProjectBindings(session->project_id);
  if (!bindings) return core::Fail(bindings.error());
  auto instances = deps_.store.runtime_instances->ListRuntimeInstances(core::Context::Background());
  if (!instances) return core::Fail(instances.error());
  std::map<std::string, std::string> robot_project;  // robot -> the project of its newest instance
  // try_emplace keeps the first entry per robot, which relies on the list coming newest first:
  // (r1, p2) then (r1, p1) leaves r1 with p2.
  for (const auto& instance : *instances) robot_project.try_emplace(instance.robot_id, instance.project_id);

  const std::string leader = sessions_.LeaderID();
  std::vector<AgentInfo> roster = Roster();
  bool has_leader = false;
  for (const auto& info : roster) has_leader = has_leader || info.id == leader;
  if (!has_leader) roster.push_back(LeaderStandIn(leader));

  std::vector<AgentInfo> out;
  const auto& bound = bindings->agent_ids;
  for (auto& info : roster) {
    bool keep;
    if (!info.robot_id.empty()) {
      auto it = robot_project.find(info.robot_id);
      // A robot is hidden only if its newest instance names a different project; one with no
      // instance or no project is offered everywhere.
      keep = it == robot_project.end() || it->second.empty() || it->second == session->project_id;
    } else {
      // No bindings means no restriction. With only "a" bound, a roster of leader, a and b gives
      // leader and a, since the leader is exempt.
      keep = bound.empty() || info.id == leader || std::find(bound.begin(), bound.end(), info.id) != bound.end();
    }
    if (keep) out.push_back(std::move(info));
  }
  return out;
}

// A blank id and the word "leader" both become the leader's real id. Other ids must be among the
// conversation's recipients, so an agent outside its project is refused here.
core::Result<AgentInfo> Service::ConversationRecipient(const std::string& user_id, const std::string& session_id,
                                                       const std::string& agent_id_in) {
  std::string agent_id(core::TrimUnicodeSpace(agent_id_in));
  if (agent_id.empty() || agent_id == "leader") agent_id = sessions_.LeaderID();
  auto recipients = ListConversationRecipients(user_id, session_id);
  if (!recipients) return core::Fail(recipients.error());
  for (auto& info : *recipients) {
    if (info.id == agent_id) return info;
  }
  return core::Fail("Agent " + core::Quote(agent_id) + " 不在当前项目的可选目录中，请重新选择");
}

void Service::SetDirectRobotLifecycle(DirectRobotLifecycle* lifecycle) {
  // The loop received its own pointer at construction, so changing deps_ alone would not reach it.
  deps_.direct_robot = lifecycle;
  loop_.SetDirectRobot(lifecycle);
}

// The loader is swapped before the invalidation; the other way round, a runtime built in between
// could be cached with the old profiles. The lock is released first, so mu_ is not held while the
// session table works.
void Service::SetProfiles(std::shared_ptr<profile::Loader> profiles) {
  {
    core::MutexLock lock(mu_);
    profiles_ = std::move(profiles);
  }
  sessions_.InvalidateAll();
}

// Returns a shared copy, so the caller's loader stays alive even if it is replaced a moment later.
std::shared_ptr<profile::Loader> Service::Profiles() const {
  core::MutexLock lock(mu_);
  return profiles_;
}

void Service::SetSkillStore(std::shared_ptr<skill::Store> skills) {
  std::shared_ptr<skill::Store> old;  // released after the lock
  {
    core::MutexLock lock(mu_);
    // Setting the same store again keeps the cached runtimes, which would otherwise be rebuilt for
    // nothing.
    if (skills_ == skills) return;
    old = std::exchange(skills_, std::move(skills));
  }
  // Cached runtimes offer the skills of the store they were built with.
  sessions_.InvalidateAll();
}

// Callers must allow for null, as the execution scope does when it sets the skills root.
std::shared_ptr<skill::Store> Service::SkillStore() const {
  core::MutexLock lock(mu_);
  return skills_;
}

bool Service::HostExecutionAllowed() const {
  core::MutexLock lock(mu_);
  return allow_host_execution_;
}

// The same initialization that conversations_ runs through its callback, offered here for a
// conversation by id.
core::Status Service::InitializeSessionModels(const std::string& session_id) {
  return models_->InitializeSessionModels(session_id);
}

void Service::InvalidateModelRuntimes() { models_->InvalidateModelRuntimes(); }

}  // namespace talveron::agent::runtime
