// Robot executions, the events they report and the mapping of the artifacts
// they produced on the robot to server artifacts. The records are in robots.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/robots.h"
#include "pkg/core/error.h"

namespace talveron::store {

class Store;

// Reads and writes on a connection the caller holds (a plain lease or a
// transaction), shared by the areas whose transactions need them.

// A plain insert of a new execution (no upsert).
core::Status InsertRobotExecution(Conn& s, const RobotExecution& exec);
// The one execution selected by sql (first column: body), artifacts
// attached when attach is set; ErrNotFound when no row.
core::Result<RobotExecution> ReadRobotExecution(Conn& s, std::string_view sql, const std::vector<Arg>& args,
                                                bool attach);
core::Result<RobotExecution> ReadRobotExecutionByRequest(Conn& s, const std::string& project_id,
                                                         const std::string& request_key, bool attach);
// Every execution selected by sql (first column: body), all rows read
// first, then artifacts attached to each.
core::Result<std::vector<RobotExecution>> QueryRobotExecutions(Conn& s, std::string_view sql,
                                                               const std::vector<Arg>& args);
// Replaces exec.artifact_sync with its stored mappings and adds the
// "artifact://" reference of each synced one to artifact_refs.
core::Status AttachRobotExecutionArtifacts(Conn& s, RobotExecution& exec);
core::Result<std::vector<RobotArtifactMapping>> ReadRobotArtifactMappings(Conn& s, const std::string& execution_id);

// Robot executions, their events and artifact mappings.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class RobotExecutions {
 public:
  explicit RobotExecutions(Store& store) : store_(store) {}

  // Inserts, or replaces status, revision, updated_at, the body and
  // subtask_id of the same id (project, robot and request key keep their
  // first values). Stores what it is given; checks no revision or status.
  core::Status SaveRobotExecution(const RobotExecution& exec);
  // Replaces the stored execution like SaveRobotExecution, but only while
  // its stored revision is still stored_revision: ErrRevisionConflict when
  // another write came first or the execution is gone.
  core::Status SaveRobotExecutionAtRevision(const RobotExecution& exec, int64_t stored_revision);
  // Single executions and lists come with their artifacts attached.
  core::Result<RobotExecution> GetRobotExecution(const std::string& id);
  core::Result<RobotExecution> GetRobotExecutionByRequest(const std::string& project_id,
                                                          const std::string& request_key);
  // The subtask's execution updated last.
  core::Result<RobotExecution> GetRobotExecutionBySubTask(const std::string& subtask_id);
  // Newest first; empty ids do not filter; limit outside 1..200 means 100.
  core::Result<std::vector<RobotExecution>> ListRobotExecutions(const std::string& project_id,
                                                                const std::string& robot_id, int limit);
  // An event whose (execution, sequence) exists already is ignored; the stored one stays.
  core::Status AppendRobotExecutionEvent(const RobotExecutionEvent& event);
  // Appends like AppendRobotExecutionEvent; true when the event was stored,
  // false when its (execution, sequence) was journalled already.
  core::Result<bool> JournalRobotExecutionEvent(const RobotExecutionEvent& event);
  // Journals an event at the position its sender numbered it with. When a
  // record of one of the movable types holds that position (one the server
  // wrote into the log itself), the record moves to the end of the log and
  // the event takes its place, in one transaction; false when anything else
  // holds it (the event was journalled before).
  core::Result<bool> JournalNumberedRobotExecutionEvent(const RobotExecutionEvent& event,
                                                        const std::vector<std::string>& movable_types);
  // Events after after_sequence, ascending; limit outside 1..1000 means 500.
  core::Result<std::vector<RobotExecutionEvent>> ListRobotExecutionEvents(const std::string& execution_id,
                                                                          int64_t after_sequence, int limit);
  // The newest events of the execution, newest first; limit outside
  // 1..1000 means 1000.
  core::Result<std::vector<RobotExecutionEvent>> ListNewestRobotExecutionEvents(const std::string& execution_id,
                                                                                int limit);
  // One more than the greatest stored sequence, 1 when none (not reserved).
  core::Result<int64_t> NextRobotExecutionEventSequence(const std::string& execution_id);
  // Inserts, or replaces server_artifact_id, status and the body of the same (pilot, local artifact).
  core::Status SaveRobotArtifactMapping(const RobotArtifactMapping& mapping);
  core::Result<RobotArtifactMapping> GetRobotArtifactMapping(const std::string& pilot_instance_id,
                                                             const std::string& local_artifact_id);
  // The mappings whose body names the execution, in insertion order.
  core::Result<std::vector<RobotArtifactMapping>> ListRobotArtifactMappings(const std::string& execution_id);
  // The executions whose body names the run, newest update first, with
  // their artifacts.
  core::Result<std::vector<RobotExecution>> ListRobotExecutionsByRun(const std::string& run_id);

 private:
  Store& store_;
};

}  // namespace talveron::store
