// AbilityFrameworkClient: the ability task client over the framework's HTTP
// API. Every operation is a task of one ability instance: start it with its
// task type number (POST <base>/api/ability/<instance>/api/task/start), poll
// its status every 20 ms until it has completed (.../api/task/status), then
// read its payload.
//
// Each request is a JSON POST without a proxy, limited to 30 s, reading at
// most 4 MiB of the answer (a longer body is cut). Nothing is retried; a
// running task is polled until it ends or the caller's context does (the
// task is then left to the framework). One client serves every thread of the
// pilot: the task catalogs are read under a shared lock and replaced under an
// exclusive one, and no lock is held during an exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pilot/ability/ability_client.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::httpstream {
class ConnectionCache;
}

namespace talveron::pilot::ability {

class AbilityFrameworkClient final : public AbilityClient, public TaskCatalogSink {
 public:
  static constexpr core::Duration kRequestTimeout = std::chrono::seconds(30);
  static constexpr uint64_t kMaxAnswerBytes = 4 * 1024 * 1024;
  static constexpr core::Duration kPollInterval = std::chrono::milliseconds(20);

  // base_url: the framework's endpoint (trailing "/" removed). The catalogs
  // are set in order, as SetCatalog does.
  explicit AbilityFrameworkClient(std::string_view base_url, const std::vector<AbilityTaskCatalog>& catalogs = {});
  ~AbilityFrameworkClient() override;
  AbilityFrameworkClient(const AbilityFrameworkClient&) = delete;
  AbilityFrameworkClient& operator=(const AbilityFrameworkClient&) = delete;

  const std::string& base_url() const { return base_url_; }

  // Sets the task map of the catalog's instance to a copy of the catalog's,
  // replacing an earlier one; other instances stay.
  void SetCatalog(const AbilityTaskCatalog& catalog) EXCLUDES(mu_);
  // Puts the given catalogs in place of all (a later catalog of the same
  // instance wins); instances missing from the list are forgotten.
  void ReplaceCatalogs(const std::vector<AbilityTaskCatalog>& catalogs) override EXCLUDES(mu_);

  // A task start refused with a 4xx answer fails with
  // AbilityStartRejectedError; so does a completed payload holding a
  // "request_rejected" object (status 422, its "message" or "Ability 拒绝了
  // Task 输入"), which also carries the task.
  core::Result<AbilityTask> StartTask(const core::Context& ctx, std::string_view instance_id,
                                      std::string_view task_name, const core::Json& input) override;
  // The task "GetExecution" {invocation_id, after_feedback_sequence}.
  core::Result<AbilityExecution> GetExecution(const core::Context& ctx, std::string_view instance_id,
                                              std::string_view invocation_id, int64_t after_sequence) override;
  // The task "StopExecution" {invocation_id, reason}.
  core::Result<AbilityExecution> StopExecution(const core::Context& ctx, std::string_view instance_id,
                                               std::string_view invocation_id, std::string_view reason) override;

 private:
  using TaskTypes = std::map<std::string, int64_t, std::less<>>;

  // One exchange: POSTs request to the instance's sub-path and returns the
  // parsed answer of a 2xx status.
  core::Result<core::Json> Post(const core::Context& ctx, std::string_view instance_id, std::string_view sub_path,
                                const core::Json& request) const;
  core::Result<int64_t> TaskType(std::string_view instance_id, std::string_view task_name) const EXCLUDES(mu_);
  // Starts the task; its id.
  core::Result<std::string> Start(const core::Context& ctx, std::string_view instance_id, std::string_view task_name,
                                  const core::Json& input) const;
  // Polls the task until it completed; its payload.
  core::Result<core::Json> WaitTask(const core::Context& ctx, std::string_view instance_id,
                                    std::string_view task_id) const;
  core::Result<core::Json> InvokeAndWait(const core::Context& ctx, std::string_view instance_id,
                                         std::string_view task_name, const core::Json& input) const;

  std::string base_url_;
  std::unique_ptr<httpstream::ConnectionCache> connections_;  // the polls reuse their connections
  mutable core::SharedMutex mu_;
  std::map<std::string, TaskTypes, std::less<>> instances_ GUARDED_BY(mu_);
};

}  // namespace talveron::pilot::ability
