/*
 * Turns an approval question into a stored record, an event and a blocked thread, then turns the
 * answer into that thread's return value. Request registers a waiter under the interaction's id
 * and sleeps on it. Reply and CancelSession change the store first and then wake the waiter
 * through Offer. Answers that no thread waits for go through RouteInteractionAnswer, either
 * directly or from the recovery loop. mu_ guards the waiter map and the router pointer, while each
 * waiter has a mutex of its own.
 */
#include "internal/interaction/service.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/event/run_state.h"
#include "internal/interaction/errors.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/runs.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::interaction {

namespace {

constexpr std::string_view kEventRequest = "interaction.request";
constexpr std::string_view kEventResolved = "interaction.resolved";
constexpr std::string_view kTypeConfirm = "confirm";
constexpr std::string_view kEventRunCompleted = "run.completed";

// This text is stored as the reply, for example {"approved":true}. AnsweredResult parses the same
// shape back, so the two must change together.
std::string ReplyText(bool approved) { return core::Marshal(core::Json{{"approved", approved}}); }

}  // namespace

// One waiting request: room for exactly one outcome, plus the timer's and
// the caller's context's signals.
struct Service::Waiter {
  core::Mutex mu;
  core::CondVar changed;
  std::optional<Outcome> outcome GUARDED_BY(mu);
  bool expired GUARDED_BY(mu) = false;
  bool ctx_done GUARDED_BY(mu) = false;

  // Only raises a flag. Whether the expiry really won is settled later by ExpireInteraction in the
  // woken request.
  void Expire() {
    core::MutexLock lock(mu);
    expired = true;
    changed.NotifyAll();
  }
  void ContextDone() {
    core::MutexLock lock(mu);
    ctx_done = true;
    changed.NotifyAll();
  }
};

bool IsRunApproval(const store::Interaction& interaction) {
  return interaction.type == kTypeConfirm && interaction.workflow_id.empty() && interaction.task_id.empty() &&
         interaction.source_revision == 0;
}

// Every store pointer is dereferenced here, so all seven must be set before construction. The
// references read from deps_, which works because deps_ is the first member declared.
Service::Service(ServiceDeps deps, const core::Clock& clock)
    : deps_(std::move(deps)),
      interactions_(*deps_.store.interactions),
      conversations_(*deps_.store.conversations),
      runs_(*deps_.store.runs),
      projects_(*deps_.store.projects),
      workflows_(*deps_.store.workflows),
      maps_(*deps_.store.maps),
      artifacts_(*deps_.store.artifacts),
      clock_(clock),
      timers_(deps_.timers != nullptr ? *deps_.timers : SystemTimers()) {}

void Service::SetAnswerRouter(AnswerRouter* router) {
  core::MutexLock lock(mu_);
  router_ = router;
}

size_t Service::Waiting() const {
  core::MutexLock lock(mu_);
  return waiters_.size();
}

// The map and the waiting request share ownership of the waiter, so an Offer that has already
// copied the pointer can still signal it after Unregister.
std::shared_ptr<Service::Waiter> Service::Register(const std::string& id) {
  auto waiter = std::make_shared<Waiter>();
  core::MutexLock lock(mu_);
  waiters_[id] = waiter;
  return waiter;
}

void Service::Unregister(const std::string& id) {
  core::MutexLock lock(mu_);
  waiters_.erase(id);
}

void Service::Offer(const std::string& id, Outcome outcome) {
  std::shared_ptr<Waiter> waiter;
  {
    core::MutexLock lock(mu_);
    auto it = waiters_.find(id);
    // No waiter is a normal case: the request may have returned already, or the record may be
    // pending with no thread waiting on it.
    if (it == waiters_.end()) return;
    waiter = it->second;
  }
  // mu_ is released by now, so the map lock and a waiter's lock are not nested here.
  core::MutexLock lock(waiter->mu);
  if (waiter->outcome) return;
  waiter->outcome = outcome;
  waiter->changed.NotifyAll();
}

// Revision and project come from the record passed in, so callers hand over one read after their
// change. Otherwise the event would announce the older revision.
void Service::PublishEvent(const std::string& type, core::Json payload, const store::Interaction& interaction) const {
  event::Envelope envelope =
      event::NewEnvelope(interaction.session_id, event::kChannelInteraction, type, event::kImportanceCritical,
                         event::MakePayload(std::move(payload)), clock_);
  envelope.project_id = interaction.project_id;
  envelope.resource_type = "interaction";
  envelope.resource_id = interaction.id;
  envelope.revision = interaction.revision;
  envelope.agent.id = interaction.agent;
  envelope.agent.name = interaction.agent;
  envelope.parent.run_id = interaction.run_id;
  if (!interaction.run_id.empty()) {
    // The trace is decoration only: a run that cannot be read leaves it empty.
    if (auto run = runs_.GetRunSession(interaction.run_id)) envelope.parent.trace_id = run->trace_id;
  }
  deps_.bus->Publish(event::kTopicAgentEvents, std::move(envelope));
}

void Service::FinishAskingRun(const store::Interaction& interaction) const {
  // An approval made by Request has no task id and stops here: its run is blocked in Request and
  // goes on after the decision, so it must not be ended.
  if (interaction.task_id.empty() || interaction.run_id.empty()) return;
  auto finished = runs_.FinishRunSession(interaction.run_id, {std::string(store::kRunWaitingInput)},
                                         std::string(store::kRunCompleted), "", clock_.Now());
  if (!finished) {
    // A run that does not wait for the question (it ended, or still runs)
    // is not this place's to end.
    if (!core::Is(finished.error(), store::ErrInvalidState) && !core::Is(finished.error(), store::ErrNotFound)) {
      deps_.logger.Warn("结束提问的 Run 失败", {{"error", finished.error()}, {"run_id", interaction.run_id}});
    }
    return;
  }
  // The run state event every run end publishes.
  deps_.bus->Publish(event::kTopicAgentEvents,
                     event::RunStateEnvelope(std::string(kEventRunCompleted), *finished, clock_));
}

void Service::MarkSettled(const store::Interaction& interaction) const {
  // Other questions must stay unhandled at this point, because their answers still have to reach
  // the router.
  if (!IsRunApproval(interaction)) return;
  auto marked = interactions_.MarkInteractionHandled(interaction.id, clock_.Now(), "");
  // A failure is only logged, since the decision is already stored. The record then stays
  // unhandled and is left for RecoverAnsweredInteractions.
  if (!marked) deps_.logger.Warn("标记交互已处理失败", {{"error", marked.error()}, {"interaction_id", interaction.id}});
}

core::Result<bool> Service::Request(const core::Context& ctx, const ApprovalRequest& request) {
  const core::Time now = clock_.Now();
  const core::Duration timeout = request.timeout < core::Duration(1) ? kDefaultTimeout : request.timeout;
  const core::Time deadline = now.Add(timeout);
  const std::string id = core::NewID("int-");

  core::Json payload = core::Json::object();
  payload["interaction_id"] = id;
  payload["type"] = kTypeConfirm;
  payload["question"] = request.question;
  payload["risk"] = request.risk;
  // The deadline in whole seconds: a request made at second 1000 without a timeout of its own
  // announces 1300. It goes into the payload only and is not set on the record.
  payload["timeout_ts"] = deadline.Unix();
  auto payload_text = event::MarshalStrict(payload);
  if (!payload_text) return core::Fail(core::Error::Wrap("序列化交互负载失败", payload_text.error()));

  store::Interaction record;
  record.id = id;
  record.session_id = request.session_id;
  record.agent = request.agent;
  record.run_id = request.run_id;
  record.checkpoint_id = request.checkpoint_id;
  record.type = kTypeConfirm;
  record.status = store::kInteractionPending;
  record.payload = *payload_text;
  record.response_schema = "";
  record.created_at = now;
  if (auto created = interactions_.CreateInteraction(record); !created) return core::Fail(created.error());
  // Read back because the event needs the project and the revision, which are not filled in above.
  auto stored = interactions_.GetInteraction(id);
  if (!stored) return core::Fail(core::Error::Wrap("读取刚创建的交互失败", stored.error()));

  // The waiter must exist before the event goes out. A fast reply would otherwise find nobody in
  // Offer, and the request would sleep on until its timer fired.
  std::shared_ptr<Waiter> waiter = Register(id);
  // Removes the waiter from the map on every way out below, including the returns after a store
  // failure.
  struct Leave {
    Service& service;
    const std::string& id;
    ~Leave() { service.Unregister(id); }
  } leave{*this, id};

  PublishEvent(std::string(kEventRequest), std::move(payload), *stored);
  deps_.logger.Info("交互请求已发起", {{"interaction_id", id},
                                       {"session_id", request.session_id},
                                       {"agent", request.agent},
                                       {"run_id", request.run_id},
                                       {"risk", request.risk},
                                       {"timeout", core::FormatDuration(timeout)}});

  std::optional<Outcome> outcome;
  bool ctx_done = false;
  {
    // Both callbacks hold the waiter by shared pointer, so one that runs late still finds a live
    // object.
    std::shared_ptr<void> timer = timers_.Start(timeout, [waiter] { waiter->Expire(); });
    std::shared_ptr<void> on_done = ctx.OnDone([waiter] { waiter->ContextDone(); });
    // The flags are tested before the first Wait, so a signal that came before this lock is not
    // lost, and again after each wake-up, since a wake-up alone proves nothing.
    core::MutexLock lock(waiter->mu);
    while (!waiter->outcome && !waiter->expired && !waiter->ctx_done) waiter->changed.Wait(lock);
    outcome = waiter->outcome;
    ctx_done = waiter->ctx_done;
    lock.Unlock();
    // The timer and the context's callback end here, before the store is
    // asked about the outcome.
  }

  // The order of these branches sets the precedence when several signals arrive together: an
  // offered outcome first, then the context's end, then the timer. An offered outcome needs no
  // store call, because whoever offered it has already changed the record.
  if (outcome) {
    if (outcome->cancelled) {
      deps_.logger.Info("交互请求已取消", {{"interaction_id", id}});
      return false;
    }
    deps_.logger.Info("交互请求已应答", {{"interaction_id", id}, {"approved", outcome->approved}});
    return outcome->approved;
  }
  if (ctx_done) {
    // ErrNotPending here means that something else closed the record first, so it is not logged as
    // a failure. The caller gets the context's error in either case, even if an approval was
    // stored just before.
    auto cancelled = interactions_.CancelInteraction(id, clock_.Now());
    if (cancelled) {
      MarkSettled(*stored);
    } else if (!core::Is(cancelled.error(), store::ErrNotPending)) {
      deps_.logger.Warn("取消交互失败", {{"error", cancelled.error()}, {"interaction_id", id}});
    }
    deps_.logger.Info("交互请求已取消", {{"interaction_id", id}});
    auto err = ctx.Err();
    return core::Fail(err ? *err : core::ErrCanceled);
  }
  auto expired = interactions_.ExpireInteraction(id, clock_.Now());
  if (!expired) {
    // The timer lost the race. If Reply has stored approved = true but not yet called Offer when
    // the timer fires, the expiry is refused here and AnsweredResult returns the stored true
    // instead of a refusal.
    if (core::Is(expired.error(), store::ErrNotPending)) return AnsweredResult(id);
    return core::Fail(expired.error());
  }
  deps_.logger.Info("交互请求超时，按拒绝处理", {{"interaction_id", id}, {"timeout", core::FormatDuration(timeout)}});
  return false;
}

core::Result<bool> Service::AnsweredResult(const std::string& interaction_id) {
  auto stored = interactions_.GetInteraction(interaction_id);
  if (!stored) return core::Fail(stored.error());
  // A record closed in another way, such as by cancellation, counts as a refusal and its reply is
  // not parsed.
  if (stored->status != store::kInteractionAnswered) return false;
  auto parsed = core::Parse(stored->reply);
  // Only a real boolean counts as a decision. A reply such as {} or {"approved":"yes"} ends in the
  // error below rather than being read as yes or no.
  if (parsed && parsed->is_object() && parsed->contains("approved") && (*parsed)["approved"].is_boolean()) {
    return (*parsed)["approved"].get<bool>();
  }
  core::Error cause = parsed ? core::Error::New("应答缺少布尔字段 approved") : parsed.error();
  return core::Fail(core::Error::Wrap("解析交互 " + core::Quote(interaction_id) + " 的应答失败", cause));
}

// Works in a fixed order: store the answer, read the record back, mark it handled, publish, then
// wake the request. Who may reply is not decided here but in AuthorizeReply.
core::Status Service::Reply(const core::Context&, const std::string& interaction_id, bool approved) {
  auto found = interactions_.GetInteraction(interaction_id);
  if (!found) {
    if (core::Is(found.error(), store::ErrNotFound)) return core::Fail(ErrNotFound);
    return core::Fail(found.error());
  }
  // The status is not tested on the record read above, because it could change between the two
  // calls. The store's conditional change decides, and of two competing replies the later gets
  // ErrNotPending.
  if (auto answered = interactions_.AnswerInteraction(interaction_id, ReplyText(approved), clock_.Now()); !answered) {
    if (core::Is(answered.error(), store::ErrNotPending)) return core::Fail(ErrNotPending);
    return core::Fail(answered.error());
  }
  // The second read picks up the new status and revision for the event; the copy in found still
  // describes the pending record.
  auto stored = interactions_.GetInteraction(interaction_id);
  if (!stored) return core::Fail(stored.error());
  // The waiting request consumes the answer: nothing is left to hand on.
  MarkSettled(*stored);

  core::Json payload = core::Json::object();
  payload["interaction_id"] = stored->id;
  payload["status"] = stored->status;
  payload["reply"] = core::Json{{"approved", approved}};
  payload["revision"] = stored->revision;
  PublishEvent(std::string(kEventResolved), std::move(payload), *stored);
  // Comes last, so that when Request returns with this outcome the record is already marked and
  // the event published.
  Offer(interaction_id, Outcome{approved, false});
  return core::Ok();
}

core::Status Service::AuthorizeReply(const core::Context&, const std::string& user_id, const std::string& session_id,
                                     const std::string& interaction_id) {
  auto found = interactions_.GetInteraction(interaction_id);
  if (!found) {
    if (core::Is(found.error(), store::ErrNotFound)) return core::Fail(ErrNotFound);
    return core::Fail(found.error());
  }
  // The empty id is refused explicitly, because it would otherwise equal the session id of a
  // record that belongs to no conversation.
  if (session_id.empty() || found->session_id != session_id) return core::Fail(ErrNotFound);
  auto conversation = conversations_.GetChatSession(session_id);
  if (!conversation) {
    if (core::Is(conversation.error(), store::ErrNotFound)) return core::Fail(ErrNotFound);
    return core::Fail(conversation.error());
  }
  // A wrong owner gets the same error as an unknown id, so the result does not reveal that the
  // interaction exists.
  if (conversation->user_id != user_id) return core::Fail(ErrNotFound);
  return core::Ok();
}

core::Status Service::CancelSession(const core::Context&, const std::string& session_id) {
  // The list is taken before the cancellation, since afterwards these records are no longer
  // pending and their ids would be needed to wake the waiters.
  auto pending = interactions_.ListPendingInteractions(session_id);
  if (!pending) return core::Fail(pending.error());
  if (pending->empty()) return core::Ok();
  if (auto cancelled = interactions_.CancelPendingInteractions(session_id, clock_.Now()); !cancelled) {
    return core::Fail(cancelled.error());
  }
  for (const auto& interaction : *pending) {
    // Does nothing for questions other than run approvals; those stay unhandled for
    // RecoverAnsweredInteractions to hand on.
    MarkSettled(interaction);
    FinishAskingRun(interaction);
    Offer(interaction.id, Outcome{false, true});
    deps_.logger.Info("交互请求已随会话取消", {{"interaction_id", interaction.id}, {"session_id", session_id}});
  }
  return core::Ok();
}

core::Status Service::RouteInteractionAnswer(const core::Context& ctx, const store::Interaction& interaction) {
  AnswerRouter* router = nullptr;
  {
    // The pointer is copied so that the router runs without mu_ and may call back into the
    // service. SetAnswerRouter does not wait for a call in progress, so a replaced router must
    // stay alive until such calls return.
    core::MutexLock lock(mu_);
    router = router_;
  }
  if (router != nullptr) {
    if (auto routed = router->RouteInteractionAnswer(ctx, interaction); !routed) {
      // Kept by the router: queued for later, and nothing went wrong.
      if (core::Is(routed.error(), ErrAnswerKept)) return core::Ok();
      // The interaction stays queued; a failure to record why changes nothing.
      (void)interactions_.RecordInteractionHandlingError(interaction.id, routed.error().Message());
      return routed;
    }
  } else if (!interaction.workflow_id.empty() || !interaction.task_id.empty()) {
    return core::Fail(ErrNoAnswerRouter);
  }
  // Reached when the router accepted the answer, or when there is no router and the interaction
  // belongs to no workflow or task.
  return interactions_.MarkInteractionHandled(interaction.id, clock_.Now(), "");
}

core::Status Service::RecoverAnsweredInteractions(const core::Context& ctx) {
  auto queued = interactions_.ListUnhandledAnsweredInteractions();
  if (!queued) return core::Fail(queued.error());
  std::optional<core::Error> first;
  for (const auto& interaction : *queued) {
    // An answer the router keeps comes back as success, so it is not reported as a failure here.
    if (auto routed = RouteInteractionAnswer(ctx, interaction); !routed && !first) first = routed.error();
  }
  if (first) return core::Fail(*first);
  return core::Ok();
}

}  // namespace talveron::interaction
