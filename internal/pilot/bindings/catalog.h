// The action binding catalog. Robot skills name actions, never abilities:
// the catalog says, per robot, which ability instance and which of its
// tasks perform each action (by its key "<type>@<schema version>") and
// whether the action is physical.
//
// Ability discovery replaces a robot's whole binding set after every pass;
// the skill runtime checks a skill's actions before it starts the skill and
// the action runner looks up every action it starts. One catalog, made
// empty at start-up, serves every thread: lookups share a lock, writes take
// it alone, and bindings are handed out as copies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/pilot/records/action.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::bindings {

using records::ActionRef;

// "robot profile not found": discovery has never written the robot.
extern const core::Error ErrRobotNotFound;
// "action is not bound to robot": no binding serves an action of the type.
extern const core::Error ErrActionNotBound;
// "action schema version mismatch": the type is bound, but not in that
// schema version (or its binding names no instance).
extern const core::Error ErrInterfaceMismatch;

// Which ability task performs one action of a robot.
struct AbilityBinding {
  ActionRef action;          // the action the binding serves
  std::string ability_name;  // the ability's name as its heartbeat reports it
  std::string task_name;     // the ability task that performs the action
  std::string instance_id;   // the ability instance that runs the task; "" does not count as bound
  bool physical = false;     // the action takes its robot's foreground slot in the runner

  bool operator==(const AbilityBinding& other) const {
    return action.type == other.action.type && action.schema_version == other.action.schema_version &&
           ability_name == other.ability_name && task_name == other.task_name && instance_id == other.instance_id &&
           physical == other.physical;
  }
};

// The bindings of one robot, by action key.
struct RobotProfile {
  std::string robot_id;
  std::map<std::string, AbilityBinding> bindings;
};

class Catalog {
 public:
  // An empty catalog, ready for use.
  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Stores a copy of the profile's bindings under its robot id, replacing
  // the robot's whole previous binding set.
  void Upsert(const RobotProfile& profile) EXCLUDES(mu_);
  // The same as Upsert.
  void Replace(const RobotProfile& profile) EXCLUDES(mu_);

  // The binding of the robot's action: ErrRobotNotFound for a robot never
  // written; the binding under the action's key when it names an instance;
  // else ErrInterfaceMismatch when any binding of the robot serves the same
  // type (in any schema version, that key included); else
  // ErrActionNotBound.
  core::Result<AbilityBinding> Resolve(const std::string& robot_id, const ActionRef& action) const EXCLUDES(mu_);
  // Resolves the actions in order; the first error, or none.
  core::Status ValidateRequired(const std::string& robot_id, const std::vector<ActionRef>& actions) const EXCLUDES(mu_);

 private:
  using Bindings = std::map<std::string, AbilityBinding>;

  // Each stored map is never changed after it is stored.
  std::shared_ptr<const Bindings> Find(const std::string& robot_id) const EXCLUDES(mu_);

  mutable core::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const Bindings>> profiles_ GUARDED_BY(mu_);
};

}  // namespace talveron::pilot::bindings
