// The state of an interrupted run and its bytes.
//
// The bytes are versioned JSON:
//   {"format": "talveron.agent.checkpoint", "version": 1, "state": <state>}
//   state: {"agent", "iterations", "messages": [...], "calls": [call, ...]}
//   call:  {"call_id", "tool_name", "done", "result", "interrupt_id",
//           "info": {"type": <registered name>, "value": ...} or null,
//           "nested": <state> or null}
// Interrupt information is kept by the name its type was registered under,
// so a run saved by one process resumes in another that registered the
// same types. "string", "bool" and "json" (core::Json) are built in.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "internal/agent/framework/agent_event.h"
#include "internal/agent/kernel/message.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::framework {

struct RunState;

// One tool call of the model turn a run stopped in.
struct PendingCall {
  std::string call_id;
  std::string tool_name;
  bool done = false;         // finished before the stop: result is its result
  std::string result;        // done calls
  std::string interrupt_id;  // interrupted calls
  std::any info;             // interrupted calls: what the tool attached
  // A call that ran an agent which stopped: that agent's state.
  std::shared_ptr<RunState> nested;
};

struct RunState {
  std::string agent;   // the agent's name
  int iterations = 0;  // model calls so far
  // The history; the last message is the assistant turn whose calls are
  // in calls.
  std::vector<kernel::Message> messages;
  std::vector<PendingCall> calls;

  // The root-cause points: an interrupted call's own point, or for a call
  // with a nested state that state's points; in call order.
  std::vector<InterruptPoint> RootPoints() const;
};

inline constexpr std::string_view kCheckpointFormat = "talveron.agent.checkpoint";
inline constexpr int kCheckpointVersion = 1;

core::Result<std::string> EncodeCheckpoint(const RunState& state);
// Fails "断点数据损坏: <cause>" for bytes that are not a checkpoint of this
// version or hold an unregistered information type.
core::Result<RunState> DecodeCheckpoint(std::string_view bytes);

// Registers how information of one type is kept; a later registration of
// the same name or type replaces the earlier one. Thread-safe.
void RegisterInfoTypeAny(std::string name, std::type_index type,
                         std::function<core::Result<core::Json>(const std::any&)> to_json,
                         std::function<core::Result<std::any>(const core::Json&)> from_json);

template <typename T>
void RegisterInfoType(std::string name, std::function<core::Result<core::Json>(const T&)> to_json,
                      std::function<core::Result<T>(const core::Json&)> from_json) {
  RegisterInfoTypeAny(
      std::move(name), std::type_index(typeid(T)),
      [to_json](const std::any& value) { return to_json(std::any_cast<const T&>(value)); },
      [from_json](const core::Json& json) -> core::Result<std::any> {
        auto value = from_json(json);
        if (!value) return core::Fail(value.error());
        return std::any(std::move(*value));
      });
}

// {"type": name, "value": ...} for registered information, null for an
// empty value; fails for an unregistered type.
core::Result<core::Json> EncodeInfo(const std::any& info);

}  // namespace talveron::agent::framework
