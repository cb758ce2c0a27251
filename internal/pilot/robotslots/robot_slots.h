// The foreground physical slot of each robot of the pilot.
//
// A robot moves for at most one thing at a time: a physical action of a
// robot skill (the action runner) or an ability debug run (the ability debug
// service). Both take the robot's slot from the one RobotSlots of the pilot
// before they start anything on the robot, and free it once the robot is
// known to be at rest. Testing and taking a slot is one step under one lock,
// so two starts that race each other never both get it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::robotslots {

// "robot already has a foreground physical action": the robot's slot is
// held by something else.
extern const core::Error ErrRobotBusy;

// Kinds of holder.
inline constexpr std::string_view kHolderAction = "action";               // id: the action id
inline constexpr std::string_view kHolderAbilityDebug = "ability_debug";  // id: the debug run id

// Who holds a slot: the kind of holder and its id, so that ids of different
// kinds never stand for each other.
struct SlotHolder {
  std::string kind;
  std::string id;

  bool operator==(const SlotHolder&) const = default;
};

class RobotSlots {
 public:
  RobotSlots() = default;
  RobotSlots(const RobotSlots&) = delete;
  RobotSlots& operator=(const RobotSlots&) = delete;

  // Takes the robot's slot for holder when it is free; ErrRobotBusy (and no
  // change) while it is held, also by holder itself, so that two starts of
  // one thing never both pass.
  core::Status Take(std::string_view robot_id, const SlotHolder& holder) EXCLUDES(mu_);
  // Frees the robot's slot if, and only if, holder holds it; true when it
  // did.
  bool Release(std::string_view robot_id, const SlotHolder& holder) EXCLUDES(mu_);
  // The holder of the robot's slot; nothing while it is free.
  std::optional<SlotHolder> Holder(std::string_view robot_id) const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::map<std::string, SlotHolder, std::less<>> held_ GUARDED_BY(mu_);  // by robot id
};

}  // namespace talveron::pilot::robotslots
