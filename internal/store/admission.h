// Robot admission: who holds a robot, and the admission of a new robot
// execution.
//
// A robot does one piece of work at a time. Four kinds of holder keep it:
// an open workflow task that has it assigned, an active agent run bound to
// it, an active robot execution on it, and its pilot when that reports a
// current execution or a busy robot. Every refusal because of a holder is
// ErrRobotReserved wrapped with the holder behind it:
//
//   "Robot 已被其他工作占用: Task <task id>"
//   "Robot 已被其他工作占用: Run <run id>"
//   "Robot 已被其他工作占用: Execution <execution id>"
//   "Robot 已被其他工作占用: Pilot <pilot id> / Execution <current execution id>"
//
// The admission writes no record of its own: it checks the request against
// these holders, its task or run, the pilot and the robot's runtime
// instance, binds a direct run to the robot and inserts the execution, all
// in one transaction.
#pragma once

#include <string>
#include <string_view>

#include "internal/store/db.h"
#include "internal/store/robots.h"
#include "pkg/core/error.h"

namespace talveron::store {

class Store;
struct RunSession;
struct Task;

// The required role of a task whose work runs on a robot.
inline constexpr std::string_view kRobotTaskRole = "robot";
// A direct execution's requesting agent is this prefix and the robot id.
inline constexpr std::string_view kRobotAgentPrefix = "robot:";

// The holder parts behind ErrRobotReserved.
inline constexpr std::string_view kHolderTaskPrefix = "Task ";
inline constexpr std::string_view kHolderRunPrefix = "Run ";

// What AdmitRobotExecution answers: the stored execution and whether this
// call inserted it (false when the same project and request key was already
// stored; the stored execution is then returned as it is).
struct RobotAdmission {
  RobotExecution execution;
  bool inserted = false;
};

// Whether the pilot's report holds its robot: a current execution, or the
// robot status "busy", "stopping" or "interrupted".
bool PilotHoldsRobot(const RobotPilot& pilot);

// ErrRobotReserved with the holder part behind it ("<text>: <holder>").
core::Error RobotReservedBy(std::string_view holder);

// Reads and writes on a connection the caller holds (a plain lease or a
// transaction), shared by the areas whose transactions need them.

// The robot holder checks, on a plain connection or inside a transaction;
// each fails with ErrRobotReserved wrapped with the holder. An empty id
// to leave out leaves nothing out.
// Another open task, or another active run, that has the robot.
core::Status RobotReservation(Conn& s, const std::string& robot_id, const std::string& leave_out_task_id,
                              const std::string& leave_out_run_id);
// An active execution of the robot that does not belong to the task.
core::Status RobotExecutionReservation(Conn& s, const std::string& robot_id, const std::string& leave_out_task_id);
// The robot's most recently seen pilot reports work or a busy robot.
core::Status RobotPhysicalReservation(Conn& s, const std::string& robot_id);

// Robot admission: who holds a robot, and admitting a new execution.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Admission {
 public:
  explicit Admission(Store& store) : store_(store) {}

  // Nothing when neither a task nor a run other than the given ones, nor any
  // active execution, holds the robot; else the holder's ErrRobotReserved
  // error. Outside a transaction: AdmitRobotExecution checks again.
  core::Status CheckRobotAdmission(const std::string& robot_id, const std::string& task_id, const std::string& run_id);
  // The active run (of any kind) that holds the robot; ErrNotFound when none.
  core::Result<RunSession> GetRobotConversationRun(const std::string& robot_id);
  // The open task that holds the robot; ErrNotFound when none.
  core::Result<Task> GetRobotTask(const std::string& robot_id);
  // Admits a new execution, as the caller built it, in one transaction: the
  // same project and request key answers the stored execution (inserted =
  // false); otherwise the direct run or the task scope, the holders, the
  // named pilot (ErrNotFound when missing) and the robot's runtime project
  // are checked, a direct run is bound to the robot and the execution is
  // inserted. Nothing is written on failure.
  core::Result<RobotAdmission> AdmitRobotExecution(const RobotExecution& exec, const std::string& requesting_agent_id);

 private:
  // The workflow, task, subtask, skill and approved scope of a task
  // execution; every refusal is ErrInvalidState.
  core::Status validateRobotTaskAdmission(Conn& s, const RobotExecution& exec);

  Store& store_;
};

}  // namespace talveron::store
