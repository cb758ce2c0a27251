/*
 * Turns workflow state into envelopes for the publisher and into assistant messages in the
 * workflow's conversation. The publishing methods build a JSON payload, address it to the
 * conversation and return early when there is no publisher. The two Append methods read the
 * workflow and task, store a message through Store, and call Announce only after the block holding
 * the deferred sync has ended. A failed read or append ends the method without an announcement, so
 * an announced milestone or plan has been accepted by the store first.
 */
#include "internal/workflow/events.h"

#include <optional>
#include <utility>

#include "internal/event/bus.h"
#include "internal/event/run_state.h"
#include "internal/store/db.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::workflow {
namespace {

// Only failed and paused show the waiting reason: failed with the reason "timeout" gives
// "失败：timeout", without one just "失败". A status not listed here still yields a sentence, with its
// raw name in it.
std::string TaskPhrase(const store::Task& task, const std::string& status) {
  if (status == "pending") return "已分配，等待执行";
  if (status == "running") return "已开始";
  if (status == "completed") return "已完成";
  if (status == "stopped") return "已安全停止";
  if (status == "failed") return task.waiting_reason.empty() ? "失败" : "失败：" + task.waiting_reason;
  if (status == "paused") return task.waiting_reason.empty() ? "已暂停" : "已暂停：" + task.waiting_reason;
  return "状态更新为 " + status;
}

// The result may be a role rather than an agent id, and it becomes the agent_id of the stored
// message.
std::string TaskAgent(const store::Task& task) {
  return task.assigned_agent_id.empty() ? task.required_role : task.assigned_agent_id;
}

}  // namespace

// Holds what Announce needs by value, so that nothing has to be read again once the block that
// stored the message is left.
struct WorkflowEvents::Stored {
  store::Workflow workflow;
  store::ChatMessage message;
  core::Json metadata;
};

void BusPublisher::Publish(event::Envelope envelope) { bus_.Publish(event::kTopicAgentEvents, std::move(envelope)); }

void WorkflowEvents::PublishView(std::string_view type, const store::WorkflowView& view) const {
  // Checked before store::ToJson so that no view is encoded for nobody; PublishViewJson relies on
  // its callers for this check.
  if (publisher_ == nullptr) return;
  PublishViewJson(type, view.workflow, store::ToJson(view));
}

// Requires a non-null publisher_, which it uses unchecked. The workflow and view_json should come
// from the same read, since the envelope's revision is taken from the former and its body from the
// latter.
void WorkflowEvents::PublishViewJson(std::string_view type, const store::Workflow& workflow,
                                     core::Json view_json) const {
  core::Json payload = core::Json::object();
  payload["workflow"] = store::ToJson(workflow);
  payload["workflow_view"] = std::move(view_json);
  auto envelope = event::NewEnvelope(workflow.conversation_id, event::kChannelDialogue, std::string(type),
                                     event::kImportanceNormal, event::MakePayload(std::move(payload)), clock_);
  envelope.project_id = workflow.project_id;
  envelope.resource_type = "workflow";
  envelope.resource_id = workflow.id;
  envelope.revision = workflow.revision;
  publisher_->Publish(std::move(envelope));
}

void WorkflowEvents::PublishCurrent(const std::string& workflow_id, std::string_view type) const {
  if (publisher_ == nullptr) return;
  // The view's rows keep their JSON text from one event to the next: only
  // the rows changed since the last read are read and written again.
  auto view = workflows_.GetWorkflowViewJson(workflow_id);
  if (!view) return;
  PublishViewJson(type, view->workflow, std::move(view->json));
}

void WorkflowEvents::PublishPlanProposal(std::string_view type, const store::PlanProposal& proposal) const {
  if (publisher_ == nullptr) return;
  core::Json payload = core::Json::object();
  payload["plan_proposal"] = store::ToJson(proposal);
  auto envelope = event::NewEnvelope(proposal.conversation_id, event::kChannelDialogue, std::string(type),
                                     event::kImportanceNormal, event::MakePayload(std::move(payload)), clock_);
  envelope.project_id = proposal.project_id;
  envelope.resource_type = "plan_proposal";
  envelope.resource_id = proposal.id;
  envelope.revision = proposal.revision;
  publisher_->Publish(std::move(envelope));
}

// Reads the proposal again so that the body and revision are those now stored. The event type is
// fixed and the status read back is not checked, so call this only once the approval is stored.
void WorkflowEvents::PublishPlanProposalAfterApproval(const std::string& proposal_id) const {
  if (publisher_ == nullptr) return;
  auto proposal = proposals_.GetPlanProposal(proposal_id);
  if (!proposal) return;
  PublishPlanProposal(kEventPlanProposalApproved, *proposal);
}

void WorkflowEvents::PublishRunState(std::string_view type, const store::RunSession& run) const {
  if (publisher_ == nullptr) return;
  publisher_->Publish(event::RunStateEnvelope(std::string(type), run, clock_));
}

void WorkflowEvents::AppendMilestone(const std::string& workflow_id, const std::string& task_id,
                                     const std::string& subtask_id, const std::string& kind,
                                     const std::string& status) const {
  // Declared outside the block so that the message outlives synced, whose scope must end before
  // Announce runs.
  std::optional<Stored> stored;
  {
    // The reads and writes wait for the disk once, before the announcement.
    store::DeferredSync synced;
    auto workflow = workflows_.GetWorkflow(workflow_id);
    if (!workflow) return;
    core::Json metadata = core::Json::object();
    metadata["message_kind"] = kind;
    metadata["message_type"] = "activity";
    metadata["workflow_id"] = workflow->id;
    metadata["status"] = status;
    // These defaults serve a milestone of the workflow itself; a task replaces both the author and
    // the text below.
    std::string agent = "leader";
    std::string text = "Workflow " + workflow->id + " 状态更新为 " + status;
    // An id of only whitespace counts as no task. A real id that cannot be read ends the method
    // instead of falling back to the workflow's text.
    if (!core::TrimSpace(task_id).empty()) {
      auto task = workflows_.GetTask(task_id);
      if (!task) return;
      agent = TaskAgent(*task);
      text = "Task「" + task->goal + "」" + TaskPhrase(*task, status);
      metadata["task_id"] = task->id;
      metadata["assigned_agent_id"] = task->assigned_agent_id;
      metadata["assigned_robot_id"] = task->assigned_robot_id;
      metadata["agent_role"] = task->required_role;
      metadata["reason"] = task->waiting_reason;
      metadata["result_summary"] = task->result_summary;
      // Left out when empty, so readers of the metadata must expect the key to be missing.
      if (!store::IsEmptyRaw(task->evidence)) metadata["evidence"] = task->evidence;
    }
    // The subtask is not looked up: its id goes into the metadata as given and does not change the
    // text.
    if (!core::TrimSpace(subtask_id).empty()) metadata["subtask_id"] = subtask_id;
    stored = Store(*workflow, agent, text, std::move(metadata));
  }
  if (stored) Announce(*stored);
}

void WorkflowEvents::AppendTaskPlanMessage(const std::string& workflow_id, const std::string& task_id,
                                           const std::string& summary,
                                           const std::vector<store::SubTaskDraft>& subtasks) const {
  std::optional<Stored> stored;
  {
    // The reads and writes wait for the disk once, before the announcement.
    store::DeferredSync synced;
    auto workflow = workflows_.GetWorkflow(workflow_id);
    if (!workflow) return;
    auto task = workflows_.GetTask(task_id);
    if (!task) return;
    std::string text = core::Trimmed(summary);
    // A blank summary writes no message, even when there are subtasks to list.
    if (text.empty()) return;
    // Two checks: the first for a failed lookup, the second for no earlier planning message.
    // Either way the plan is written, so a failed lookup can lead to a repeated message but not to
    // a lost one.
    if (auto latest = conversations_.LatestTaskPlanningMessage(task->id); latest && *latest) {
      const auto& message = (*latest)->message;
      // The shape is tested before the text is read as a string. Only the trimmed summary is
      // compared: the same summary with different subtasks is skipped, while summaries A, B, A
      // give three messages because just the latest one counts.
      if (message && message->is_object() && message->contains("content") && (*message)["content"].is_string() &&
          (*message)["content"].get<std::string>() == text) {
        return;
      }
    }
    core::Json planned = core::Json::array();
    for (const auto& subtask : subtasks) {
      planned.push_back(core::Json{{"id", subtask.id}, {"goal", subtask.goal}, {"kind", subtask.kind}});
    }
    core::Json metadata = core::Json::object();
    metadata["message_kind"] = "task_plan_ready";
    metadata["message_type"] = "agent_message";
    metadata["workflow_id"] = workflow->id;
    metadata["task_id"] = task->id;
    metadata["status"] = task->status;
    metadata["agent_role"] = task->required_role;
    metadata["assigned_agent_id"] = task->assigned_agent_id;
    metadata["assigned_robot_id"] = task->assigned_robot_id;
    metadata["subtask_count"] = subtasks.size();
    metadata["subtasks"] = std::move(planned);
    stored = Store(*workflow, TaskAgent(*task), text, std::move(metadata));
  }
  if (stored) Announce(*stored);
}

// Returns the message together with its metadata still as JSON, which the announcement sends as an
// object. The caller announces only when a value comes back.
std::optional<WorkflowEvents::Stored> WorkflowEvents::Store(const store::Workflow& workflow,
                                                            const std::string& agent_id, const std::string& text,
                                                            core::Json metadata) const {
  store::ChatMessage message;
  message.id = store::NewChatMessageID();
  message.session_id = workflow.conversation_id;
  message.agent_id = agent_id;
  message.message = core::Json{{"role", "assistant"}, {"content", text}};
  // Must come before the return below, which moves metadata away.
  message.metadata = core::Marshal(metadata);
  message.created_at = clock_.Now();
  if (!conversations_.AppendChatMessage(message)) return std::nullopt;
  // The message stands even when the conversation's time cannot follow.
  (void)conversations_.TouchChatSession(workflow.conversation_id, message.created_at);
  return Stored{workflow, std::move(message), std::move(metadata)};
}

void WorkflowEvents::Announce(const Stored& stored) const {
  PublishConversationMessage(stored.metadata, stored.workflow, stored.message);
}

// Can also be called directly with a message stored elsewhere, so it checks the publisher and the
// message body itself. A body without a string "content" is still announced, with empty text.
void WorkflowEvents::PublishConversationMessage(const core::Json& metadata, const store::Workflow& workflow,
                                                const store::ChatMessage& message) const {
  if (publisher_ == nullptr || !message.message) return;
  std::string role;
  if (auto it = metadata.find("agent_role"); it != metadata.end() && it->is_string()) role = it->get<std::string>();
  // Without a role in the metadata, the part of the agent id before the first colon is used:
  // "pilot:r1" gives "pilot". With no colon find returns npos and the whole id is kept, which is
  // how the workflow milestones of "leader" get their role.
  if (role.empty()) role = message.agent_id.substr(0, message.agent_id.find(':'));
  std::string text;
  if (message.message->is_object()) {
    if (auto it = message.message->find("content"); it != message.message->end() && it->is_string()) {
      text = it->get<std::string>();
    }
  }
  core::Json payload = core::Json::object();
  payload["run_id"] = message.run_id;
  payload["trace_id"] = message.trace_id;
  payload["text"] = text;
  payload["metadata"] = metadata;
  auto envelope = event::NewEnvelope(workflow.conversation_id, event::kChannelDialogue, std::string(kEventMessageDone),
                                     event::kImportanceNormal, event::MakePayload(std::move(payload)), clock_);
  envelope.project_id = workflow.project_id;
  envelope.resource_type = "chat_message";
  envelope.resource_id = message.id;
  // The resource is the chat message, but the revision is that of the workflow as the caller
  // passed it in.
  envelope.revision = workflow.revision;
  envelope.agent = event::AgentRef{message.agent_id, role, message.agent_id};
  publisher_->Publish(std::move(envelope));
}

}  // namespace talveron::workflow
