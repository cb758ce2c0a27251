// The interaction service: every question or approval the system puts to
// the user is an interaction record, announced on the "interaction" channel
// and answered over the chat gateway.
//
// A conversation run asks for approval with Request, which blocks until the
// user answers (Reply), the request expires, the conversation's open
// interactions are cancelled (CancelSession) or the caller's context ends.
// Answered and cancelled interactions are handed on to the answer router;
// approvals of conversation runs are settled by their waiting request and
// marked handled at once, so that a restart never hands them on again.
//
// Races between an answer, the timer and a cancellation are decided by the
// store's conditional status change: the first change wins.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/app/interaction_replies.h"
#include "internal/interaction/answer_router.h"
#include "internal/interaction/structured.h"
#include "internal/interaction/timers.h"
#include "internal/store/interactions.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::event {
class Bus;
}
namespace talveron::store {
class Artifacts;
class Conversations;
class Projects;
class Runs;
class SemanticMaps;
class Workflows;
}  // namespace talveron::store

namespace talveron::interaction {

// The waiting time of a request without a timeout of its own.
inline constexpr core::Duration kDefaultTimeout = std::chrono::seconds(300);

// An approval request of a conversation run.
struct ApprovalRequest {
  std::string session_id;
  std::string agent;
  std::string question;
  std::string risk;
  std::string run_id;
  std::string checkpoint_id;
  core::Duration timeout{0};  // zero or less: kDefaultTimeout
};

// The store areas the service reads and writes; all required, each
// outliving the service.
struct StoreAreas {
  store::Interactions* interactions = nullptr;
  store::Conversations* conversations = nullptr;
  store::Runs* runs = nullptr;
  store::Projects* projects = nullptr;
  store::Workflows* workflows = nullptr;
  store::SemanticMaps* maps = nullptr;    // checks map answers
  store::Artifacts* artifacts = nullptr;  // checks artifact answers
};

struct ServiceDeps {
  StoreAreas store;           // required
  event::Bus* bus = nullptr;  // required
  log::Logger logger;
  Timers* timers = nullptr;  // SystemTimers() when null
};

class Service final : public app::InteractionReplies, public app::StructuredInteractions {
 public:
  // The clock stamps interactions and events; it must outlive the service.
  Service(ServiceDeps deps, const core::Clock& clock);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetAnswerRouter(AnswerRouter* router) EXCLUDES(mu_);

  // Stores a pending "confirm" interaction, publishes "interaction.request"
  // and waits. Returns the user's decision; false without error when the
  // request expired or the conversation's interactions were cancelled; false
  // with the context's error when ctx ended (the interaction is cancelled).
  // Fails "序列化交互负载失败: <cause>", with the store's refusal of the new
  // interaction, "读取刚创建的交互失败: <cause>", or the store's failure to
  // expire it.
  core::Result<bool> Request(const core::Context& ctx, const ApprovalRequest& request) EXCLUDES(mu_);

  // Approves or denies a pending interaction and publishes
  // "interaction.resolved". ErrNotFound for an unknown one, ErrNotPending
  // for one that is no longer pending.
  core::Status Reply(const core::Context& ctx, const std::string& interaction_id, bool approved) override EXCLUDES(mu_);

  // No error only when the interaction belongs to session_id (not empty)
  // and that conversation to user_id; ErrNotFound otherwise. Store failures
  // other than "not found" are returned as they are.
  core::Status AuthorizeReply(const core::Context& ctx, const std::string& user_id, const std::string& session_id,
                              const std::string& interaction_id) override;

  // Cancels every pending interaction of the conversation; each waiting
  // request returns a refusal. Publishes nothing.
  core::Status CancelSession(const core::Context& ctx, const std::string& session_id) EXCLUDES(mu_);

  // Hands on every answered or cancelled interaction not yet handled, in
  // the order they were closed, going on after failures; the first failure
  // is returned.
  core::Status RecoverAnsweredInteractions(const core::Context& ctx) EXCLUDES(mu_);

  // Hands one answered or cancelled interaction on to the router and marks
  // it handled; a routing failure is recorded on the interaction, which
  // stays queued. An answer the router keeps (ErrAnswerKept) stays queued
  // with nothing recorded, and the routing succeeds. Without a router, a workflow or task interaction fails
  // ErrNoAnswerRouter and nothing is recorded.
  core::Status RouteInteractionAnswer(const core::Context& ctx, const store::Interaction& interaction) EXCLUDES(mu_);

  // The stored decision of an approval: its reply's "approved" when it was
  // answered, false otherwise. Fails with the store's read error or
  // "解析交互 \"<id>\" 的应答失败: <cause>".
  core::Result<bool> AnsweredResult(const std::string& interaction_id);

  // Structured interactions (structured_service.cpp).
  //
  // Stores a pending question with its checked response schema (the
  // default confirmation schema for a "confirm" without one) and publishes
  // "interaction.request". Fails with the store's ErrProjectInactive,
  // ErrInvalidState (blank prompt, unknown type or presentation; "input
  // response_schema 不能为空: …"), the schema's compile error or the store's
  // refusal of the record.
  core::Result<store::Interaction> CreateStructured(const core::Context& ctx, const StructuredRequest& request);
  // Checks the answer (schema, revisions, selections, map places,
  // artifacts), stores it, publishes "interaction.resolved", wakes a
  // waiting approval and routes the interaction (a routing failure is only
  // logged). An answer to a tool approval needs only a boolean "approved".
  core::Status ReplyStructured(const core::Context& ctx, const std::string& user_id, const std::string& project_id,
                               const std::string& interaction_id, const std::string& answer,
                               int64_t expected_revision) override EXCLUDES(mu_);
  // Cancels a pending question (never a tool approval: ErrNotFound),
  // publishes "interaction.resolved" with reply {} and routes it.
  core::Status CancelStructured(const core::Context& ctx, const std::string& user_id, const std::string& project_id,
                                const std::string& interaction_id) override EXCLUDES(mu_);
  // The question of a running conversation run (or task run) as a
  // structured interaction against the conversation's (or task's) revision.
  core::Result<store::Interaction> CreateAgentQuestion(const core::Context& ctx, const AgentQuestionRequest& request);

  // The number of requests waiting now.
  size_t Waiting() const EXCLUDES(mu_);

 private:
  struct Waiter;
  struct Outcome {
    bool approved = false;
    bool cancelled = false;
  };

  std::shared_ptr<Waiter> Register(const std::string& id) EXCLUDES(mu_);
  void Unregister(const std::string& id) EXCLUDES(mu_);
  // Offers the waiter of id an outcome; a second outcome is dropped.
  void Offer(const std::string& id, Outcome outcome) EXCLUDES(mu_);
  // Publishes an "interaction" event decorated from the stored interaction.
  void PublishEvent(const std::string& type, core::Json payload, const store::Interaction& interaction) const;
  // The checks of an answer after its schema: revision guard, then the
  // presentation's own.
  core::Status ValidateStructuredResources(const std::string& user_id, const std::string& answer,
                                           const store::Interaction& interaction);
  core::Status ReplyCheckpointApproval(const std::string& answer, const store::Interaction& interaction) EXCLUDES(mu_);
  void PublishResolved(core::Json reply, const store::Interaction& interaction) const;
  void WakeConfirm(const std::string& answer, const store::Interaction& interaction) EXCLUDES(mu_);
  // Approvals are settled by their waiting request: marked handled at once.
  void MarkSettled(const store::Interaction& interaction) const;
  // A task run left "waiting_input" by its question ends "completed" once
  // the question is closed (answered, cancelled or expired), announced as
  // "run.completed"; its work goes on in a run of its own.
  void FinishAskingRun(const store::Interaction& interaction) const;

  ServiceDeps deps_;
  store::Interactions& interactions_;
  store::Conversations& conversations_;
  store::Runs& runs_;
  store::Projects& projects_;
  store::Workflows& workflows_;
  store::SemanticMaps& maps_;
  store::Artifacts& artifacts_;
  const core::Clock& clock_;
  Timers& timers_;
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
  AnswerRouter* router_ GUARDED_BY(mu_) = nullptr;
};

// True for an approval of a conversation run as Request stores it: a
// "confirm" interaction of no workflow or task, asked at source revision 0.
bool IsRunApproval(const store::Interaction& interaction);

}  // namespace talveron::interaction
