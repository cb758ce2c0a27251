/*
 * Runs each ability operation as a framework task: the task name is looked up in the instance's
 * catalog for its type number, a start is posted, and the status is polled until it is no longer
 * "running". StartTask, GetExecution and StopExecution share this path through Start, WaitTask and
 * Post; the last two also decode the completed payload into an execution. Post reports an answer
 * outside 2xx as AbilityHTTPError, and Start turns a 4xx one into a start refusal. The catalog map
 * is guarded by mu_, which is released before a request goes out.
 */
#include "internal/pilot/ability/framework_client.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <utility>

#include "pkg/core/jsondecode.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/httpstream/path_segment.h"
#include "pkg/httpstream/request.h"

namespace talveron::pilot::ability {

namespace {

constexpr std::string_view kTaskStartPath = "/api/task/start";
constexpr std::string_view kTaskStatusPath = "/api/task/status";
constexpr std::string_view kGetExecutionTask = "GetExecution";
constexpr std::string_view kStopExecutionTask = "StopExecution";
constexpr std::string_view kRejectedMessage = "Ability 拒绝了 Task 输入";
// Stands in for an HTTP status when the refusal comes inside a completed payload, because that
// exchange itself was answered with 2xx.
constexpr int kRejectedStatus = 422;

// A task's status answer.
struct TaskStatus {
  // Stays empty when the answer lacks it, and WaitTask then fails with an unknown status.
  std::string status;
  core::Json payload;  // object, or null when missing
  std::string message;
};
constexpr auto kTaskStatusFields = core::Fields<TaskStatus>("TaskStatus", core::Field("status", &TaskStatus::status),
                                                            core::Field("payload", &TaskStatus::payload).Object(),
                                                            core::Field("message", &TaskStatus::message));

// Used for refusals and other HTTP failures alike, so both read the same: 404 with "gone" gives
// "AbilityFramework HTTP 404: gone".
std::string HTTPErrorText(int status, std::string_view message) {
  return fmt::format("AbilityFramework HTTP {}: {}", status, message);
}

core::Error StartRejected(int status, std::string message) {
  // The text has to be built first, because the message is moved into the payload on the next
  // line.
  std::string text = HTTPErrorText(status, message);
  return core::Error::New(std::move(text)).WithData(AbilityStartRejectedError{status, std::move(message)});
}

// err with the started task attached, keeping err's text and payloads.
core::Error WithTask(const core::Error& err, const std::string& task_id) {
  // The wrap keeps err in the chain, so a caller can find the task and, for example, a start
  // refusal or a cancellation in one error.
  return core::Error::WrapText(err.Message(), err).WithData(AbilityTask{task_id});
}

// The base URL must be a request target: an absolute URI or an absolute path.
core::Status CheckRequestTarget(std::string_view base) {
  // A leading slash selects the origin-form grammar; anything else has to parse as a URI with a
  // scheme, so "" and "not a url" both fail.
  bool ok = base.starts_with('/') ? boost::urls::parse_origin_form(base).has_value()
                                  : boost::urls::parse_uri(base).has_value();
  if (ok) return core::Ok();
  return core::Fail(
      core::Error::Wrap("AbilityFramework endpoint 无效",
                        core::Error::New(fmt::format("{} 既不是绝对 URI 也不是绝对路径", core::Quote(base)))));
}

// Takes the execution from under "execution" or from the payload itself. The nested key wins as
// soon as it is present, even when null: {"execution": null, "status": "running"} ends with an
// empty status and fails.
core::Result<AbilityExecution> DecodeAbilityExecution(const core::Json& payload) {
  const core::Json* value = &payload;
  if (payload.is_object()) {
    if (auto it = payload.find("execution"); it != payload.end()) value = &*it;
  }
  AbilityExecution execution;
  if (auto read = FromJson(*value, execution); !read) return core::Fail(read.error());
  // Upholds the rule that a decoded execution has a status; it also stops a payload of {}.
  if (execution.status.empty()) return core::Fail("ability execution status is empty");
  return execution;
}

}  // namespace

// Does not check the endpoint, so a malformed one shows up as an error of the first call. Trailing
// slashes go because the paths appended later begin with one.
AbilityFrameworkClient::AbilityFrameworkClient(std::string_view base_url,
                                               const std::vector<AbilityTaskCatalog>& catalogs)
    : connections_(std::make_unique<httpstream::ConnectionCache>()) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
  for (const auto& catalog : catalogs) SetCatalog(catalog);
}

// Defined here because the header only forward-declares ConnectionCache, and unique_ptr needs the
// complete type to delete it.
AbilityFrameworkClient::~AbilityFrameworkClient() = default;

void AbilityFrameworkClient::SetCatalog(const AbilityTaskCatalog& catalog) {
  // Copied before the lock is taken, so readers wait only for the map update.
  TaskTypes types(catalog.task_types.begin(), catalog.task_types.end());
  core::MutexLock lock(mu_);
  instances_.insert_or_assign(catalog.instance_id, std::move(types));
}

void AbilityFrameworkClient::ReplaceCatalogs(const std::vector<AbilityTaskCatalog>& catalogs) {
  std::map<std::string, TaskTypes, std::less<>> next;
  for (const auto& catalog : catalogs) {
    next.insert_or_assign(catalog.instance_id, TaskTypes(catalog.task_types.begin(), catalog.task_types.end()));
  }
  core::MutexLock lock(mu_);
  // Readers see either the whole old set or the whole new one. The old maps end up in next, which
  // was declared before the lock and so is freed after the lock is released.
  instances_.swap(next);
}

core::Result<core::Json> AbilityFrameworkClient::Post(const core::Context& ctx, std::string_view instance_id,
                                                      std::string_view sub_path, const core::Json& request) const {
  // Checked on each exchange, before anything is sent.
  if (auto target = CheckRequestTarget(base_url_); !target) return core::Fail(target.error());
  auto body = core::MarshalChecked(request);
  if (!body) return core::Fail(body.error());
  httpstream::Request req;
  req.method = "POST";
  // The id is escaped so that it stays one path segment: "a/b" becomes "a%2Fb". The sub-path is
  // appended as it is, since its slashes separate segments.
  req.url = base_url_ + "/api/ability/" + httpstream::EscapePathSegment(instance_id) + std::string(sub_path);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(*body);
  req.timeout = kRequestTimeout;
  req.max_body_bytes = kMaxAnswerBytes;
  // An answer over the cap is cut, not refused; JSON that loses its end this way then fails in the
  // parse below.
  req.over_cap = httpstream::OverCap::kCut;
  req.max_error_body_bytes = kMaxAnswerBytes;
  req.proxy = httpstream::ProxyUse::kNone;
  req.connections = connections_.get();
  auto answer = httpstream::Send(ctx, req);
  // Passed on unwrapped, so callers can still test for httpstream::ErrTransport.
  if (!answer) return core::Fail(answer.error());
  if (!answer->ok()) {
    // The trimmed body becomes the message: " bad input \n" is reported as "bad input".
    std::string message(core::TrimUnicodeSpace(answer->body));
    std::string text = HTTPErrorText(answer->status, message);
    return core::Fail(core::Error::New(std::move(text)).WithData(AbilityHTTPError{answer->status, std::move(message)}));
  }
  auto parsed = core::Parse(answer->body);
  if (!parsed) return core::Fail(core::Error::Wrap("解析 AbilityFramework 响应失败", parsed.error()));
  return std::move(*parsed);
}

// Fails with separate texts for an unknown instance and an undeclared task. The number is returned
// by value, so nothing points into the map once the lock is gone.
core::Result<int64_t> AbilityFrameworkClient::TaskType(std::string_view instance_id, std::string_view task_name) const {
  core::ReaderLock lock(mu_);
  auto instance = instances_.find(instance_id);
  if (instance == instances_.end()) return core::Fail(fmt::format("Ability 实例 {} 不在当前 Robot 目录", instance_id));
  auto task = instance->second.find(task_name);
  if (task == instance->second.end()) {
    return core::Fail(fmt::format("Ability 实例 {} 的 Manifest 未声明 Task {}", instance_id, task_name));
  }
  return task->second;
}

core::Result<std::string> AbilityFrameworkClient::Start(const core::Context& ctx, std::string_view instance_id,
                                                        std::string_view task_name, const core::Json& input) const {
  // Looked up first, so an unknown instance or task costs no request.
  auto task_type = TaskType(instance_id, task_name);
  if (!task_type) return core::Fail(task_type.error());
  core::Json request = core::Json::object();
  request["task_type"] = *task_type;
  request["input"] = input;
  auto answer = Post(ctx, instance_id, kTaskStartPath, request);
  if (!answer) {
    // Only here does a 4xx count as a refusal: 400 to 499 are rebuilt as AbilityStartRejectedError
    // without the AbilityHTTPError, while a 500 is passed on as it came.
    if (const auto* http = answer.error().As<AbilityHTTPError>();
        http && http->status_code >= 400 && http->status_code <= 499) {
      return core::Fail(StartRejected(http->status_code, http->message));
    }
    return core::Fail(answer.error());
  }
  AbilityTask task;
  if (auto read = FromJson(*answer, task); !read) {
    return core::Fail(core::Error::Wrap("解析 AbilityFramework 响应失败", read.error()));
  }
  // An answer such as {"id": "t"} decodes without error and leaves the id empty; without this
  // check an empty id would be polled.
  if (task.task_id.empty()) return core::Fail("AbilityFramework start 响应缺少 task_id");
  return std::move(task.task_id);
}

// Has no time limit of its own: "running" is the one status that keeps the loop going, and the
// context ends it otherwise. A 4xx answer stays an AbilityHTTPError here, since the task was
// already accepted.
core::Result<core::Json> AbilityFrameworkClient::WaitTask(const core::Context& ctx, std::string_view instance_id,
                                                          std::string_view task_id) const {
  core::Json request = core::Json::object();
  request["task_id"] = task_id;
  while (true) {
    auto answer = Post(ctx, instance_id, kTaskStatusPath, request);
    if (!answer) return core::Fail(answer.error());
    TaskStatus status;
    if (auto read = kTaskStatusFields.FromJson(*answer, status); !read) {
      return core::Fail(core::Error::Wrap("解析 AbilityFramework 响应失败", read.error()));
    }
    if (status.status == "running") {
      // A sleep cut short means the context has ended; its own error is returned so that callers
      // can recognise core::ErrCanceled.
      if (!ctx.SleepFor(kPollInterval)) return core::Fail(*ctx.Err());
      continue;
    }
    if (status.status == "completed") {
      // Missing and null payloads look the same after decoding. Past this check the payload is an
      // object, which StartTask relies on when it searches it.
      if (status.payload.is_null()) return core::Fail("Ability Task completed 但缺少 payload");
      return std::move(status.payload);
    }
    if (status.status == "failed" || status.status == "cancelled") {
      // Without a message the status names the failure, as in "Ability Task cancelled".
      return core::Fail(status.message.empty() ? "Ability Task " + status.status : status.message);
    }
    // A status such as "pending" ends the wait at once instead of being polled further.
    return core::Fail(fmt::format("未知 Ability Task 状态 {}", core::Quote(status.status)));
  }
}

// Serves GetExecution and StopExecution. Unlike in StartTask, a failure after the start does not
// carry the task.
core::Result<core::Json> AbilityFrameworkClient::InvokeAndWait(const core::Context& ctx, std::string_view instance_id,
                                                               std::string_view task_name,
                                                               const core::Json& input) const {
  auto task_id = Start(ctx, instance_id, task_name, input);
  if (!task_id) return core::Fail(task_id.error());
  return WaitTask(ctx, instance_id, *task_id);
}

// Calls Start and WaitTask itself to have the task id at hand: an error from Start carries no
// task, later ones do.
core::Result<AbilityTask> AbilityFrameworkClient::StartTask(const core::Context& ctx, std::string_view instance_id,
                                                            std::string_view task_name, const core::Json& input) {
  auto task_id = Start(ctx, instance_id, task_name, input);
  if (!task_id) return core::Fail(task_id.error());
  auto payload = WaitTask(ctx, instance_id, *task_id);
  if (!payload) return core::Fail(WithTask(payload.error(), *task_id));
  // Only an object counts as a refusal; {"request_rejected": true} is taken as accepted.
  if (auto rejected = payload->find("request_rejected"); rejected != payload->end() && rejected->is_object()) {
    std::string message(kRejectedMessage);
    // The ability's own message is used when it is a non-empty string; otherwise the default text
    // stays.
    if (auto text = rejected->find("message");
        text != rejected->end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
      message = text->get<std::string>();
    }
    return core::Fail(WithTask(StartRejected(kRejectedStatus, std::move(message)), *task_id));
  }
  return AbilityTask{std::move(*task_id)};
}

// Runs a complete task for each query, so the instance's catalog must declare "GetExecution" and
// one call takes at least two exchanges.
core::Result<AbilityExecution> AbilityFrameworkClient::GetExecution(const core::Context& ctx,
                                                                    std::string_view instance_id,
                                                                    std::string_view invocation_id,
                                                                    int64_t after_sequence) {
  core::Json input = core::Json::object();
  input["invocation_id"] = invocation_id;
  input["after_feedback_sequence"] = after_sequence;
  auto payload = InvokeAndWait(ctx, instance_id, kGetExecutionTask, input);
  if (!payload) return core::Fail(payload.error());
  return DecodeAbilityExecution(*payload);
}

core::Result<AbilityExecution> AbilityFrameworkClient::StopExecution(const core::Context& ctx,
                                                                     std::string_view instance_id,
                                                                     std::string_view invocation_id,
                                                                     std::string_view reason) {
  core::Json input = core::Json::object();
  input["invocation_id"] = invocation_id;
  input["reason"] = reason;
  auto payload = InvokeAndWait(ctx, instance_id, kStopExecutionTask, input);
  if (!payload) return core::Fail(payload.error());
  // The state comes from the stop task's own payload, without a further query.
  return DecodeAbilityExecution(*payload);
}

}  // namespace talveron::pilot::ability
