// What the action runner and ability debugging need of the robot's ability
// framework: AbilityClient, the records it hands back, and the errors that
// callers tell apart.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pilot/records/action.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"  // records hold JSON values

namespace talveron::pilot::ability {

using records::AbilityFeedback;

// A task the framework started.
struct AbilityTask {
  std::string task_id;
};
inline constexpr auto kAbilityTaskFields =
    core::Fields<AbilityTask>("AbilityTask", core::Field("task_id", &AbilityTask::task_id));
core::Json ToJson(const AbilityTask& rec);
core::Status FromJson(const core::Json& value, AbilityTask& out);

// The state of one action invocation as the ability reports it.
struct AbilityExecution {
  std::string status;  // never empty in a decoded execution
  std::vector<AbilityFeedback> feedback;
  core::Json observations;  // list of objects or null
  core::Json result;        // object or null
  core::Json error;         // object or null
};
inline constexpr auto kAbilityExecutionFields = core::Fields<AbilityExecution>(
    "AbilityExecution", core::Field("status", &AbilityExecution::status),
    core::Field("feedback", &AbilityExecution::feedback),
    core::Field("observations", &AbilityExecution::observations).ObjectList(),
    core::Field("result", &AbilityExecution::result).Object(), core::Field("error", &AbilityExecution::error).Object());
core::Json ToJson(const AbilityExecution& rec);
core::Status FromJson(const core::Json& value, AbilityExecution& out);

// The task names of one ability instance and their task type numbers, as
// its manifest declares them.
struct AbilityTaskCatalog {
  std::string instance_id;
  std::map<std::string, int64_t> task_types;
};

// Where ability discovery puts the task catalogs of the instances it found
// after each pass.
class TaskCatalogSink {
 public:
  virtual ~TaskCatalogSink() = default;
  // Puts the given catalogs in place of all; instances missing from the list
  // are forgotten.
  virtual void ReplaceCatalogs(const std::vector<AbilityTaskCatalog>& catalogs) = 0;
};

// The framework or the ability refused to start a task: a 4xx answer to a
// task start (of any task, "GetExecution" and "StopExecution" included), or
// a start task that completed with "request_rejected" (422). The error's text
// is "AbilityFramework HTTP <status>: <message>"; callers find the payload
// through every wrap with err.As<AbilityStartRejectedError>().
struct AbilityStartRejectedError {
  int status_code = 0;
  std::string message;
};

// Any other answer of the framework outside 2xx (the same text form); never
// a start refusal.
struct AbilityHTTPError {
  int status_code = 0;
  std::string message;
};

class AbilityClient {
 public:
  virtual ~AbilityClient() = default;

  // Starts the task of the instance and waits until the framework has
  // completed it; the action goes on in the ability afterwards. Once the
  // framework accepted the start, a failure still tells the task: the error
  // carries it (err.As<AbilityTask>()).
  virtual core::Result<AbilityTask> StartTask(const core::Context& ctx, std::string_view instance_id,
                                              std::string_view task_name, const core::Json& input) = 0;
  // The invocation's state, with the feedback items above after_sequence.
  virtual core::Result<AbilityExecution> GetExecution(const core::Context& ctx, std::string_view instance_id,
                                                      std::string_view invocation_id, int64_t after_sequence) = 0;
  // Asks the ability to stop the invocation; its state afterwards.
  virtual core::Result<AbilityExecution> StopExecution(const core::Context& ctx, std::string_view instance_id,
                                                       std::string_view invocation_id, std::string_view reason) = 0;
};

}  // namespace talveron::pilot::ability
