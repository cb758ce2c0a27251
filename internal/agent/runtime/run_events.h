// Publishing the events of conversation runs: every event is an envelope
// on the bus topic "agent.events", channel "dialogue", importance "normal".
// Text, reasoning and sub-agent deltas are droppable (a subscriber with a
// backlog of 64 loses them); everything else is reliable.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/runtime/session_runtime.h"
#include "internal/event/envelope.h"
#include "internal/store/runs.h"
#include "pkg/core/clock.h"
#include "pkg/core/json_fwd.h"

namespace talveron::event {
class Bus;
}
namespace talveron::agent::team {
class Registry;
}

namespace talveron::agent::runtime {

// The references every event of one run carries.
struct RunEventContext {
  std::string project_id;
  std::string session_id;
  std::string run_id;
  std::string trace_id;
  std::string agent_id;  // the addressed team member
};

RunEventContext EventContextFromRun(const store::RunSession& run);

// Run state event types.
inline constexpr std::string_view kEventRunStarted = "run.started";
inline constexpr std::string_view kEventRunCompleted = "run.completed";
inline constexpr std::string_view kEventRunFailed = "run.failed";
inline constexpr std::string_view kEventRunCancelled = "run.cancelled";
inline constexpr std::string_view kEventMessageDelta = "message.delta";
inline constexpr std::string_view kEventReasoningDelta = "reasoning.delta";
inline constexpr std::string_view kEventToolCall = "tool.call";
inline constexpr std::string_view kEventToolResult = "tool.result";
inline constexpr std::string_view kEventSubAgentDelta = "subagent.delta";
inline constexpr std::string_view kEventSubAgentResult = "subagent.result";
inline constexpr std::string_view kEventMessageDone = "message.done";

class RunEventPublisher {
 public:
  // bus must outlive the publisher; sub_agents may be null (no team).
  RunEventPublisher(event::Bus& bus, const team::Registry* sub_agents, const core::Clock& clock);

  // An event of the run's own agent: agent {id = the context's agent id, or
  // the profile's name when empty; role = the profile's mode; name = the
  // profile's name}.
  void Publish(const SessionRuntime& runtime, std::string_view type, core::Json payload,
               const RunEventContext& ctx) const;
  // An event on behalf of a sub-agent: agent {id; role "service"; name =
  // the member's role in the sub-agent registry, or the id}.
  void PublishSubAgent(const std::string& sub_agent_id, std::string_view type, core::Json payload,
                       const RunEventContext& ctx) const;
  // A run state event {"run": run}; runtime may be null (then the role is
  // empty).
  void PublishRunState(const SessionRuntime* runtime, std::string_view type, const store::RunSession& run) const;
  // Puts the envelope on the bus, droppable for the delta types.
  void PublishEnvelope(std::string_view type, event::Envelope envelope) const;

  void SetSubAgents(const team::Registry* sub_agents) { sub_agents_ = sub_agents; }

 private:
  event::Envelope Dialogue(std::string_view type, core::Json payload, const RunEventContext& ctx) const;

  event::Bus& bus_;
  const team::Registry* sub_agents_;
  const core::Clock& clock_;
};

}  // namespace talveron::agent::runtime
