// The managed robot runtime's records and the services it needs from the
// store: the runtime instance record, its status, the error values callers
// compare with, and the instance store and port leaser interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::robotruntime {

// The status of a runtime instance (a text value).
class State {
 public:
  State() = default;
  State(std::string value) : value_(std::move(value)) {}    // NOLINT(google-explicit-constructor)
  State(const char* value) : value_(value ? value : "") {}  // NOLINT(google-explicit-constructor)

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }
  // True for "starting", "ready", "degraded", "stopping" and "interrupted".
  bool Active() const;

  friend bool operator==(const State&, const State&) = default;

 private:
  std::string value_;
};

inline const State kStateStarting{"starting"};
inline const State kStateReady{"ready"};
inline const State kStateDegraded{"degraded"};
inline const State kStateStopping{"stopping"};
inline const State kStateInterrupted{"interrupted"};
inline const State kStateStopped{"stopped"};
inline const State kStateFailed{"failed"};

// One managed robot runtime instance.
struct RuntimeInstance {
  std::string instance_id;  // "runtime-" + UUID
  std::string pilot_instance_id;
  std::string robot_id;
  std::string scene_instance_id;  // omitted when empty
  std::string bundle_name;
  std::string bundle_version;
  std::string robot_model;
  std::string backend;
  std::string kind;
  std::string backend_profile;
  State status;
  std::string failure_reason;              // omitted when empty
  int ability_framework_port = 0;          // omitted when zero
  std::string ability_framework_endpoint;  // omitted when empty
  std::string data_directory;              // omitted when empty
  std::string project_id;                  // omitted when empty
  int64_t revision = 0;                    // raised by one on every change, with updated_at
  core::Time created_at;
  core::Time updated_at;
};

// The JSON form: keys in this order, the ones marked "omitted when empty"
// left out when empty; the status as its text.
inline constexpr auto kRuntimeInstanceFields = core::Fields<RuntimeInstance>(
    "RuntimeInstance", core::Field("instance_id", &RuntimeInstance::instance_id),
    core::Field("pilot_instance_id", &RuntimeInstance::pilot_instance_id),
    core::Field("robot_id", &RuntimeInstance::robot_id),
    core::Field("scene_instance_id", &RuntimeInstance::scene_instance_id).OmitEmpty(),
    core::Field("bundle_name", &RuntimeInstance::bundle_name),
    core::Field("bundle_version", &RuntimeInstance::bundle_version),
    core::Field("robot_model", &RuntimeInstance::robot_model), core::Field("backend", &RuntimeInstance::backend),
    core::Field("kind", &RuntimeInstance::kind), core::Field("backend_profile", &RuntimeInstance::backend_profile),
    core::Field("status", &RuntimeInstance::status)
        .Via<std::string>([](const State& s) { return s.String(); },
                          [](std::string text, State& s) { s = State(std::move(text)); }),
    core::Field("failure_reason", &RuntimeInstance::failure_reason).OmitEmpty(),
    core::Field("ability_framework_port", &RuntimeInstance::ability_framework_port).OmitEmpty(),
    core::Field("ability_framework_endpoint", &RuntimeInstance::ability_framework_endpoint).OmitEmpty(),
    core::Field("data_directory", &RuntimeInstance::data_directory).OmitEmpty(),
    core::Field("project_id", &RuntimeInstance::project_id).OmitEmpty(),
    core::Field("revision", &RuntimeInstance::revision), core::Field("created_at", &RuntimeInstance::created_at),
    core::Field("updated_at", &RuntimeInstance::updated_at));

// The JSON form (kRuntimeInstanceFields).
core::Json ToJson(const RuntimeInstance& inst);
// Reads the JSON form; unknown keys are ignored, a value of the wrong type
// fails.
core::Status FromJson(const core::Json& value, RuntimeInstance& out);

// "Robot Runtime Instance 不存在": no instance matches.
extern const core::Error ErrInstanceNotFound;
// "AbilityFramework 端口不可用": invalid lease arguments or no free port.
extern const core::Error ErrPortUnavailable;

// Where the orchestrator keeps its instances.
class Store {
 public:
  virtual ~Store() = default;
  virtual core::Result<RuntimeInstance> GetActiveRuntimeByRobot(const core::Context& ctx,
                                                                const std::string& robot_id) = 0;
  virtual core::Result<RuntimeInstance> GetRuntimeInstance(const core::Context& ctx,
                                                           const std::string& instance_id) = 0;
  virtual core::Result<std::vector<RuntimeInstance>> ListRuntimeInstances(const core::Context& ctx) = 0;
  virtual core::Status SaveRuntimeInstance(const core::Context& ctx, const RuntimeInstance& inst) = 0;
};

// Leases ability-framework ports to instances.
class PortLeaser {
 public:
  virtual ~PortLeaser() = default;
  virtual core::Result<int> AcquireAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id,
                                                        int first_port, int last_port) = 0;
  virtual core::Status ReleaseAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id) = 0;
};

}  // namespace talveron::robotruntime
