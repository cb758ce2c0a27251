// The workflow's events and conversation messages: envelopes of plan
// proposals, workflows and the task runs it ends on "agent.events" (channel
// "dialogue"), and the milestone messages written into a workflow's
// conversation and announced as "message.done".
//
// Nothing here reports an error: a failure to read, encode, store or
// publish is swallowed and never disturbs the operation that called it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/event/envelope.h"
#include "internal/store/conversations.h"
#include "internal/store/proposals.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "pkg/core/clock.h"
#include "pkg/core/json_fwd.h"

namespace talveron::event {
class Bus;
}

namespace talveron::workflow {

// Event types.
inline constexpr std::string_view kEventPlanProposalReady = "plan_proposal.ready";
inline constexpr std::string_view kEventPlanProposalApproved = "plan_proposal.approved";
inline constexpr std::string_view kEventPlanProposalDiscarded = "plan_proposal.discarded";
inline constexpr std::string_view kEventWorkflowApproved = "workflow.approved";
inline constexpr std::string_view kEventWorkflowMapReferenceStale = "workflow.map_reference_stale";
inline constexpr std::string_view kEventMessageDone = "message.done";
inline constexpr std::string_view kEventTaskPlanningSubtasks = "task.planning_subtasks";
inline constexpr std::string_view kEventTaskSubtasksPlanned = "task.subtasks_planned";
inline constexpr std::string_view kEventTaskWaiting = "task.waiting";
inline constexpr std::string_view kEventTaskWaitingInput = "task.waiting_input";
inline constexpr std::string_view kEventTaskStarted = "task.started";

// Where the envelopes go: reliably, in the order given.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void Publish(event::Envelope envelope) = 0;
};

// Publishes on the bus topic "agent.events", never as a droppable event.
class BusPublisher final : public EventPublisher {
 public:
  // bus must outlive the publisher.
  explicit BusPublisher(event::Bus& bus) : bus_(bus) {}
  void Publish(event::Envelope envelope) override;

 private:
  event::Bus& bus_;
};

class WorkflowEvents {
 public:
  // publisher may be null: then nothing is published, while messages are
  // still stored. The areas, publisher and clock must outlive this.
  WorkflowEvents(store::Workflows& workflows, store::PlanProposals& proposals, store::Conversations& conversations,
                 EventPublisher* publisher, const core::Clock& clock)
      : workflows_(workflows),
        proposals_(proposals),
        conversations_(conversations),
        publisher_(publisher),
        clock_(clock) {}

  // {"workflow", "workflow_view"} of the view, resource "workflow".
  void PublishView(std::string_view type, const store::WorkflowView& view) const;
  // The view as stored now; nothing when it cannot be read.
  void PublishCurrent(const std::string& workflow_id, std::string_view type) const;
  // {"plan_proposal"}, resource "plan_proposal".
  void PublishPlanProposal(std::string_view type, const store::PlanProposal& proposal) const;
  // "plan_proposal.approved" with the proposal as stored after approval.
  void PublishPlanProposalAfterApproval(const std::string& proposal_id) const;
  // The state event of a task run the workflow ended ("run.completed", …).
  void PublishRunState(std::string_view type, const store::RunSession& run) const;
  // Writes and announces a workflow milestone ("Workflow <id> 状态更新为
  // <status>" by the leader) or, with a task, a task milestone by the
  // task's agent (its required role when unassigned).
  void AppendMilestone(const std::string& workflow_id, const std::string& task_id, const std::string& subtask_id,
                       const std::string& kind, const std::string& status) const;
  // Writes and announces the plan of a task with the summary as its text,
  // unless the task's latest planning message already says exactly that.
  void AppendTaskPlanMessage(const std::string& workflow_id, const std::string& task_id, const std::string& summary,
                             const std::vector<store::SubTaskDraft>& subtasks) const;
  // "message.done" of a stored conversation message of the workflow.
  void PublishConversationMessage(const core::Json& metadata, const store::Workflow& workflow,
                                  const store::ChatMessage& message) const;

 private:
  // {"workflow", "workflow_view"} of the workflow and the view's JSON form.
  void PublishViewJson(std::string_view type, const store::Workflow& workflow, core::Json view_json) const;
  // A milestone message as stored, to be announced.
  struct Stored;
  // Stores the message of agent_id with text and metadata in the
  // workflow's conversation and touches the conversation; nothing when the
  // message could not be stored.
  std::optional<Stored> Store(const store::Workflow& workflow, const std::string& agent_id, const std::string& text,
                              core::Json metadata) const;
  // Announces a stored message ("message.done").
  void Announce(const Stored& stored) const;

  store::Workflows& workflows_;
  store::PlanProposals& proposals_;
  store::Conversations& conversations_;
  EventPublisher* publisher_;
  const core::Clock& clock_;
};

}  // namespace talveron::workflow
