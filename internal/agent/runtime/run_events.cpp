/*
 * Turns the happenings of a run into event envelopes and puts them on the bus topic for agent
 * events. Publish and PublishSubAgent start from Dialogue, which fills in the references of the
 * run, then add the agent and go through PublishEnvelope, where the event type decides between
 * droppable and reliable delivery. PublishRunState builds its envelope from the stored run instead
 * and goes straight to the reliable call.
 */
#include "internal/agent/runtime/run_events.h"

#include <utility>

#include "internal/agent/team/registry.h"
#include "internal/event/bus.h"
#include "internal/event/run_state.h"
#include "pkg/core/json.h"

namespace talveron::agent::runtime {

// The initializers are positional and must follow the field order of RunEventContext; the
// conversation id lands in session_id.
RunEventContext EventContextFromRun(const store::RunSession& run) {
  return RunEventContext{run.project_id, run.conversation_id, run.id, run.trace_id, run.agent_id};
}

RunEventPublisher::RunEventPublisher(event::Bus& bus, const team::Registry* sub_agents, const core::Clock& clock)
    : bus_(bus), sub_agents_(sub_agents), clock_(clock) {}

event::Envelope RunEventPublisher::Dialogue(std::string_view type, core::Json payload,
                                            const RunEventContext& ctx) const {
  event::Envelope envelope =
      event::NewEnvelope(ctx.session_id, event::kChannelDialogue, std::string(type), event::kImportanceNormal,
                         event::MakePayload(std::move(payload)), clock_);
  envelope.project_id = ctx.project_id;
  envelope.parent = event::ParentRef{ctx.run_id, ctx.trace_id};
  return envelope;
}

void RunEventPublisher::Publish(const SessionRuntime& runtime, std::string_view type, core::Json payload,
                                const RunEventContext& ctx) const {
  event::Envelope envelope = Dialogue(type, std::move(payload), ctx);
  std::string name = runtime.profile ? runtime.profile->name : "";
  // The id is set while name still holds its value; the move into agent.name has to stay last.
  envelope.agent.id = ctx.agent_id.empty() ? name : ctx.agent_id;
  envelope.agent.role = runtime.profile ? runtime.profile->mode : "";
  envelope.agent.name = std::move(name);
  PublishEnvelope(type, std::move(envelope));
}

void RunEventPublisher::PublishSubAgent(const std::string& sub_agent_id, std::string_view type, core::Json payload,
                                        const RunEventContext& ctx) const {
  event::Envelope envelope = Dialogue(type, std::move(payload), ctx);
  envelope.agent.id = sub_agent_id;
  envelope.agent.role = "service";
  envelope.agent.name = sub_agent_id;
  // Without a registry, or with an id it does not know, the name stays the id set above.
  if (sub_agents_ != nullptr) {
    if (auto def = sub_agents_->Get(sub_agent_id)) envelope.agent.name = def->role;
  }
  PublishEnvelope(type, std::move(envelope));
}

void RunEventPublisher::PublishRunState(const SessionRuntime* runtime, std::string_view type,
                                        const store::RunSession& run) const {
  event::Envelope envelope = event::RunStateEnvelope(std::string(type), run, clock_);
  if (runtime != nullptr && runtime->profile) {
    envelope.agent.role = runtime->profile->mode;
    // The profile's name only fills a gap: an agent name stored on the run wins.
    if (run.agent_name.empty()) envelope.agent.name = runtime->profile->name;
  }
  bus_.Publish(event::kTopicAgentEvents, std::move(envelope));
}

void RunEventPublisher::PublishEnvelope(std::string_view type, event::Envelope envelope) const {
  if (type == kEventMessageDelta || type == kEventSubAgentDelta || type == kEventReasoningDelta) {
    bus_.PublishDroppable(event::kTopicAgentEvents, std::move(envelope));
  } else {
    bus_.Publish(event::kTopicAgentEvents, std::move(envelope));
  }
}

}  // namespace talveron::agent::runtime
