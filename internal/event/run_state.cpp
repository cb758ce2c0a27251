/*
 * Builds the envelope that reports a run's state: the run record becomes the payload, and the
 * run's own ids fill the fields NewEnvelope leaves empty.
 */
#include "internal/event/run_state.h"

#include <utility>

#include "pkg/core/json.h"

namespace talveron::event {

Envelope RunStateEnvelope(std::string type, const store::RunSession& run, const core::Clock& clock) {
  core::Json payload = core::Json::object();
  payload["run"] = store::ToJson(run);
  Envelope envelope = NewEnvelope(run.conversation_id, kChannelDialogue, std::move(type), kImportanceNormal,
                                  MakePayload(std::move(payload)), clock);
  envelope.project_id = run.project_id;
  envelope.resource_type = "agent_run";
  envelope.resource_id = run.id;
  envelope.revision = run.revision;
  // An empty trace id is harmless here, since ParentJson then writes only run_id.
  envelope.parent = ParentRef{run.id, run.trace_id};
  envelope.agent.id = run.agent_id;
  envelope.agent.name = run.agent_name;
  return envelope;
}

}  // namespace talveron::event
