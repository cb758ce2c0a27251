// The agent runtime's Service: the object through which the rest of the
// server talks to agent teams. It takes a user's chat message, stores the
// message and a running run, runs the conversation's addressed agent to
// its end (run_loop.h) and keeps each conversation's leader runtime.
//
// Entry points run in any number of tasks at once and return only when the
// run they started has ended. Messages of one conversation run one after
// another (each holds the conversation's lock for its whole run); messages
// of different conversations run side by side. The run itself runs on a
// context detached from the caller's: a closed connection does not stop it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/runtime/conversation_context.h"
#include "internal/agent/runtime/execution_policy.h"
#include "internal/agent/runtime/hooks.h"
#include "internal/agent/runtime/roster.h"
#include "internal/agent/runtime/run_cancellation.h"
#include "internal/agent/runtime/run_events.h"
#include "internal/agent/runtime/run_loop.h"
#include "internal/agent/runtime/runtime_builder.h"
#include "internal/agent/runtime/session_models.h"
#include "internal/agent/runtime/session_project.h"
#include "internal/agent/runtime/session_table.h"
#include "internal/agent/runtime/session_toolchain.h"
#include "internal/app/chat.h"
#include "internal/app/conversations.h"
#include "internal/app/run_control.h"
#include "internal/store/conversations.h"
#include "internal/store/session_settings.h"
#include "pkg/core/clock.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::event {
class Bus;
}
namespace talveron::store {
class Artifacts;
class Contexts;
class MeteringLog;
class ProjectAccess;
class Projects;
class RobotPilots;
class Runs;
class RuntimeInstances;
class Spans;
}  // namespace talveron::store
namespace talveron::interaction {
class Service;
}
namespace talveron::skill {
class Store;
class SkillStore;
}  // namespace talveron::skill
namespace talveron::agent::profile {
class Loader;
struct Profile;
}  // namespace talveron::agent::profile
namespace talveron::agent::team {
struct Def;
struct MemberDef;
class Registry;
}  // namespace talveron::agent::team

namespace talveron::agent::runtime {

class ApprovalWaiter;
class ConversationApprovals;
class DirectRobotLifecycle;
struct SessionAgentToolsView;

// The store areas the runtime reads and writes; all required, each
// outliving the service.
struct StoreAreas {
  store::Conversations* conversations = nullptr;
  store::Runs* runs = nullptr;
  store::Projects* projects = nullptr;
  store::ProjectAccess* project_access = nullptr;        // who may cancel a run
  store::SessionSettings* session_settings = nullptr;    // model rows, execution policies
  store::Contexts* contexts = nullptr;                   // project memory, summaries, history
  store::Artifacts* artifacts = nullptr;                 // attachments, offloaded tool results
  store::RuntimeInstances* runtime_instances = nullptr;  // the robots' projects
  store::RobotPilots* robot_pilots = nullptr;            // the robot agents of the roster
  store::Spans* spans = nullptr;                         // run traces
  store::MeteringLog* metering = nullptr;
};

// The areas of the built agents (runner::StoreAreas) among them.
runner::StoreAreas AgentStoreAreas(const StoreAreas& areas, const core::Clock& clock);

struct Deps {
  std::shared_ptr<profile::Loader> profiles;  // required
  std::shared_ptr<llm::Registry> llm;         // required
  StoreAreas store;                           // required
  event::Bus* bus = nullptr;                  // required
  // Taken before a model call is retried; required, it must outlive the
  // service (the programs give model::RealRetryPause()).
  model::RetryPause* retry_pause = nullptr;
  log::Logger logger;
  ModelBuilder build_model;  // the model drivers' constructor when empty
  std::shared_ptr<skill::Store> skills;
  bool allow_host_execution = false;
  DirectRobotLifecycle* direct_robot = nullptr;
  // How a run is read back after it was created; the store's when empty.
  RunReader read_run;
  // Where every agent's tools come from (session_toolchain.h); none: agents
  // get no tools of their own.
  ToolSources tools;
  // Asks the user about tool calls that need approval; none: a run stopped
  // at an approval fails.
  interaction::Service* interactions = nullptr;
};

class Service final : public app::ChatHandler, public app::RunControl {
 public:
  // The clock stamps runs, messages and events; it must outlive the service.
  Service(Deps deps, const core::Clock& clock);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The chat entry of the gateways: the message's text, attachments,
  // reasoning options and mode, to its addressed agent (the leader when
  // none).
  app::ChatOutcome HandleChat(const core::Context& ctx, const app::ChatMessage& message) override;
  // Mode "collaboration", no attachments, no reasoning options.
  app::ChatOutcome HandleMessage(const core::Context& ctx, const std::string& user_id, const std::string& session_id,
                                 const std::string& text);

  // True while a run of the conversation executes in this process.
  bool HasActiveRun(const std::string& session_id) const override { return sessions_.Busy(session_id); }

  // The one road behind the entry points. source_interaction_id names the
  // answered interaction when the run resumes a question; the first
  // recipient id is the addressed agent (the leader when none).
  app::ChatOutcome HandleMessageInternal(const core::Context& ctx, const std::string& user_id,
                                         const std::string& session_id, const std::string& text,
                                         const std::vector<std::string>& attachments, const std::string& effort,
                                         const std::string& visibility, const std::string& mode,
                                         const std::string& source_interaction_id,
                                         const std::vector<std::string>& recipient_ids);

  // The agents this conversation may address.
  core::Result<std::vector<AgentInfo>> ListConversationRecipients(const std::string& user_id,
                                                                  const std::string& session_id);

  // Set once during start-up (no lock).
  void SetDirectRobotLifecycle(DirectRobotLifecycle* lifecycle);
  // Replaces the profile loader and invalidates every cached runtime.
  void SetProfiles(std::shared_ptr<profile::Loader> profiles) EXCLUDES(mu_);
  // Replaces the skill store (none: no skills); another store than the
  // current one invalidates every cached runtime, as SetProfiles does, so
  // the next run of every conversation sees the new store's skills.
  void SetSkillStore(std::shared_ptr<skill::Store> skills) EXCLUDES(mu_);
  // The store in force, read under the lock (none without skills).
  std::shared_ptr<skill::Store> SkillStore() const EXCLUDES(mu_);
  // The profile loader set last.
  std::shared_ptr<profile::Loader> ProfileLoader() const EXCLUDES(mu_) { return Profiles(); }

  // The agent models of conversations (session_models.h).
  SessionModels& Models() { return *models_; }
  // InitializeSessionModels of Models(): the rows of every team agent of a
  // new conversation.
  core::Status InitializeSessionModels(const std::string& session_id);
  // Drops every cached runtime (the model endpoint configuration changed).
  void InvalidateModelRuntimes();

  // Turns the team into the agent team: the sub-agent registry, a roster
  // entry per member (the leader first) and the leader's member id. Called
  // once at start-up, before any message. Fails
  //   "构建 SubAgent 注册表失败: <cause>"
  //   "加载成员 \"<id>\" 的角色 \"<role>\" 失败: <cause>"
  //   "成员 \"<id>\" 的 model \"<m>\" 不在 LLM 注册表: <cause>" (coordinators and workers)
  //   "成员 \"<id>\" 的模式 \"<mode>\" 装配未落地"
  // Members registered before a failure stay in the roster.
  core::Status AssembleTeam(const core::Context& ctx, const team::Def& team);
  // The sub-agent registry; null when no team was assembled.
  const team::Registry* SubAgents() const { return sub_agents_.get(); }

  // The team members and one robot agent "robot:<robot id>" per robot
  // with a pilot record (its latest pilot), sorted by id; a robot agent
  // whose id is a member's is left out. Never fails: store failures leave
  // out the robot agents or their skills.
  std::vector<AgentInfo> Roster();

  // The profile of an agent id: "robot:<id>" (with text after the prefix)
  // the "robot" profile, a roster member its role's, "leader" the leader's,
  // a sub-agent its role's; any other id fails "Agent \"<id>\" 不存在".
  // The loader's errors are returned as they are.
  core::Result<std::shared_ptr<const profile::Profile>> ProfileForAgent(const std::string& agent_id);

  // Every tool the agent would see in the user's conversation
  // (agent_tool_view.h). Fails with ErrSessionNotFound, ProfileForAgent's
  // error, the toolchain's collection error, or the skill reader's and
  // workspace's errors.
  core::Result<SessionAgentToolsView> ListSessionAgentTools(const core::Context& ctx, const std::string& user_id,
                                                            const std::string& session_id, const std::string& agent_id);

  const SessionToolchain& Toolchain() const { return toolchain_; }

  // Run cancellation, restart settling and shutdown (run_cancellation.h).
  // CancelRun: the conversation's active run of this process, if any, as
  // CancelRunByID; ErrSessionNotFound for a conversation not the user's.
  core::Status CancelRun(const core::Context& ctx, const std::string& user_id, const std::string& session_id) override;
  // Moves the run to "cancelling", publishes "run.cancelling" and cancels
  // its context, without waiting. The store's ErrNotFound for a run not of
  // the user's project; "Run 当前不在本进程执行: <ErrInvalidState>" for a run
  // this process does not execute for that user; the store's refusal of the
  // status change; StopDirectRun's error for a conversation run.
  core::Status CancelRunByID(const core::Context& ctx, const std::string& user_id, const std::string& project_id,
                             const std::string& run_id) override;
  // Drops the conversation's runtime, cancels its run and its pending
  // interactions and waits for the run to end; "等待会话运行结束: <ctx error>"
  // when ctx ends first. Checks no ownership.
  core::Status EvictSession(const core::Context& ctx, const std::string& session_id) override;
  // Once at start-up, before any run: active runs of an earlier process end
  // "failed" (or "cancelled" when they were "cancelling") with their events.
  core::Status RecoverInterruptedRuns(core::Time now);
  // Cancels every active run and waits for them, limit in all.
  void Shutdown(core::Duration limit = kRunShutdownLimit);

  // The host execution switch and the conversations' execution policies
  // (execution_policy.h).
  void SetHostExecutionAllowed(bool allowed) EXCLUDES(mu_);
  core::Result<SessionExecutionPolicyView> GetSessionExecutionPolicy(const std::string& user_id,
                                                                     const std::string& session_id);
  // Refuses an archived or foreign conversation, another mode than "ask",
  // "auto" or "full", host execution the server does not allow, and a
  // conversation that is answering a message (ErrSessionBusy).
  core::Result<SessionExecutionPolicyView> SetSessionExecutionPolicy(const std::string& user_id,
                                                                     const std::string& session_id,
                                                                     const std::string& mode, bool host_enabled);

  // The one-off runtime of a purpose run of agent_id in the conversation
  // (purpose_profile.h, RuntimeBuilder::BuildPurpose); never cached. The
  // agent must be the leader or a worker, else it fails
  //   "Task Agent \"<id>\" 不是 worker: 状态或状态迁移非法"
  // Fails also with ProfileForAgent's or the build's error.
  core::Result<std::shared_ptr<const SessionRuntime>> BuildPurposeRuntimeWithSkills(
      const core::Context& ctx, const std::string& session_id, const std::string& agent_id, const std::string& run_kind,
      std::shared_ptr<const skill::SkillStore> skill_override, const std::vector<std::string>& interaction_modes);
  // The same without a skill override.
  core::Result<std::shared_ptr<const SessionRuntime>> BuildPurposeRuntime(
      const core::Context& ctx, const std::string& session_id, const std::string& agent_id, const std::string& run_kind,
      const std::vector<std::string>& interaction_modes);
  // The same before the agent is built.
  core::Result<PurposeBuild> PreparePurposeRuntime(const core::Context& ctx, const std::string& session_id,
                                                   const std::string& agent_id, const std::string& run_kind,
                                                   std::shared_ptr<const skill::SkillStore> skill_override,
                                                   const std::vector<std::string>& interaction_modes);

  runtime::Roster& TeamRoster() { return roster_; }
  SessionTable& Sessions() { return sessions_; }
  const RunEventPublisher& Publisher() const { return publisher_; }
  // For runs outside a chat message: the waiter of tool approvals (null
  // without an interaction service), the host execution switch and the
  // service's clock.
  ApprovalWaiter* Approvals() const;
  bool HostExecutionIsAllowed() const EXCLUDES(mu_) { return HostExecutionAllowed(); }
  const core::Clock& Clock() const { return clock_; }
  // The conversation history every run loads, and the project facts
  // (workspace, skills) every agent build reads.
  const ConversationContext& Context() const { return context_; }
  const SessionProject& Project() const { return project_; }

 private:
  // ErrSessionNotFound for a conversation that is not the user's, other
  // refusals of the store unchanged; the conversation with its project.
  core::Result<store::WritableConversation> RequireWritableSession(const std::string& user_id,
                                                                   const std::string& session_id);
  core::Result<store::ChatSession> LoadOrCreateSession(const std::string& user_id, const std::string& session_id,
                                                       const std::string& title);
  core::Result<AgentInfo> ConversationRecipient(const std::string& user_id, const std::string& session_id,
                                                const std::string& agent_id);
  // Titles the conversation when it still has a default title.
  void MaybeAutoTitleSession(store::ChatSession& session, const std::string& text,
                             const std::vector<MessageAttachment>& attachments);
  std::shared_ptr<profile::Loader> Profiles() const EXCLUDES(mu_);
  bool HostExecutionAllowed() const EXCLUDES(mu_);
  // The common step of every cancellation: "cancelling" with its event
  // (failures only logged), the run context cancelled, its robot
  // executions stopped.
  void CancelActiveRun(const ActiveRun& run);
  SessionExecutionPolicyView ExecutionPolicyView(const store::SessionExecutionPolicy& policy) const;

  // The runtime chosen for one message (steps of the intake).
  core::Result<std::shared_ptr<const SessionRuntime>> ChooseRuntime(const core::Context& ctx,
                                                                    const std::string& session_id,
                                                                    const AgentInfo& agent, const std::string& effort,
                                                                    const std::string& visibility,
                                                                    const std::string& mode);

  // The profile and purpose of a purpose run (the leader or worker check).
  core::Result<std::pair<std::shared_ptr<const profile::Profile>, PurposeRequest>> PurposeRequestFor(
      const std::string& agent_id, const std::string& run_kind, std::shared_ptr<const skill::SkillStore> skill_override,
      const std::vector<std::string>& interaction_modes);

  // The roster entry of a member with its profile.
  AgentInfo MemberInfo(const team::MemberDef& member, const profile::Profile& profile) const;

  Deps deps_;
  const core::Clock& clock_;
  // Written once by AssembleTeam before any message, read-only afterwards.
  std::unique_ptr<team::Registry> sub_agents_;
  mutable core::Mutex mu_;
  std::shared_ptr<profile::Loader> profiles_ GUARDED_BY(mu_);
  std::shared_ptr<skill::Store> skills_ GUARDED_BY(mu_);
  bool allow_host_execution_ GUARDED_BY(mu_) = false;

  SessionTable sessions_;
  runtime::Roster roster_;
  SessionToolchain toolchain_;
  SessionProject project_;
  RuntimeBuilder builder_;
  ConversationContext context_;
  RunEventPublisher publisher_;
  std::unique_ptr<ConversationApprovals> approvals_;  // with an interaction service only
  RunLoop loop_;
  std::unique_ptr<SessionModels> models_;
  // Makes the conversations a message without one starts.
  app::Conversations conversations_;
};

}  // namespace talveron::agent::runtime
