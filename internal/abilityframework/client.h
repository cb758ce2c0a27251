// Client: the launcher's client of the robot's ability framework. It brings
// the robot's abilities up before the pilot starts (readiness, packages, one
// running instance per ability, its heartbeat) and takes them down on a
// safe stop (delete, then confirm).
//
// Every operation takes the caller's context first; every request carries
// it, so ending the context aborts a request in flight and ends every wait
// at once with the context's error. The waits poll every 100 ms and give up
// once the clock is no longer before start + the given duration (tested
// before each pass, so a duration of zero or less asks nothing). The client
// never retries a single request and logs nothing. One caller at a time.
//
// Requests (paths below the endpoint):
//   ListInstances       GET    /api/instance             JSON array of Instance
//   ListTemplates       GET    /api/cr                   JSON array of Template
//   Heartbeats          GET    /api/ability-heartbeat    JSON array of Heartbeat
//   UploadPackage       POST   /api/package              the zip's bytes
//   activation request  POST   /api/instance             {"connect":true,"start":true,"template":…}
//   lifecycle request   POST   /api/lifecycle-request    {"abilityInstanceId":…,"command":…}
//   Stop                DELETE /api/instance/<id as one escaped path segment>
// An answer outside 200-299 fails with a ResponseError ("AbilityFramework
// <method> <path> 返回 <status>: <first 4096 bytes of the body, trimmed>").
// A 2xx answer that is read is JSON (an empty body reads as an empty
// record or list) of at most 4 MiB; else "解析 AbilityFramework <path> 响应失败:
// …". Transport failures (refused connection, the per-request limit, the
// context) are returned unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/abilityframework/records.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::httpstream {
class ConnectionCache;
struct Header;
}  // namespace talveron::httpstream

namespace talveron::abilityframework {

// The pause between two polls. Programs use RealPacer(); tests pass one
// that moves a fake clock instead of waiting (abilityframework_testing.h).
class Pacer {
 public:
  virtual ~Pacer() = default;
  // Waits d; false when ctx ended first.
  virtual bool Sleep(const core::Context& ctx, core::Duration d) = 0;
};

// Waits on the context's timer; lives for the whole program.
Pacer& RealPacer();

// The payload of the error of an answer outside 200-299, found through the
// wrap chain with err.As<ResponseError>().
struct ResponseError {
  std::string method;  // the request's method
  std::string path;    // the request URL's path, as sent
  int status_code = 0;
  std::string message;  // the first 4096 bytes of the body, white space trimmed
};

// The status code of the ResponseError in err's chain, or 0.
int ResponseStatus(const core::Error& err);

// What StopAll works on; Client is one.
class AbilityStopClient {
 public:
  virtual ~AbilityStopClient() = default;
  virtual core::Status Stop(const core::Context& ctx, std::string_view instance_id) = 0;
  virtual core::Status WaitStopped(const core::Context& ctx, std::string_view instance_id, core::Duration timeout) = 0;
};

struct ClientOptions {
  // The limit of each request, the whole exchange including the body.
  core::Duration request_timeout = std::chrono::seconds(15);
  // The pause between polls; RealPacer() when null.
  Pacer* pacer = nullptr;
};

class Client final : public AbilityStopClient {
 public:
  static constexpr core::Duration kPollInterval = std::chrono::milliseconds(100);
  // How long a new instance stays in standby before the client connects it.
  static constexpr core::Duration kStandbyConnectDelay = std::chrono::seconds(1);
  static constexpr std::size_t kMaxErrorBodyBytes = 4096;
  static constexpr std::uint64_t kMaxAnswerBytes = 4 * 1024 * 1024;

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client() override;

  // The base URL: the endpoint trimmed, every trailing "/" removed.
  const std::string& endpoint() const { return endpoint_; }

  // Polls ListInstances until it succeeds: "等待 AbilityFramework <endpoint>
  // 就绪超时: <last error>".
  core::Status WaitReady(const core::Context& ctx, core::Duration timeout);

  // Sends the package file with Content-Type "application/zip" and
  // X-Talveron-Package-Filename = its base name. A file that cannot be read
  // fails with that error.
  core::Status UploadPackage(const core::Context& ctx, const std::string& package_path);

  core::Result<std::vector<Template>> ListTemplates(const core::Context& ctx);
  core::Result<std::vector<Instance>> ListInstances(const core::Context& ctx);
  core::Result<std::vector<Heartbeat>> Heartbeats(const core::Context& ctx);

  // Makes sure the framework knows the template: nothing when it is listed
  // (exact name), else uploads the package and polls the templates until it
  // is ("Ability 包上传后没有出现模板 <template>").
  core::Status EnsurePackage(const core::Context& ctx, std::string_view template_name, const std::string& package_path,
                             core::Duration timeout);

  // The running instance of the template and ability: one that runs already
  // is returned as it is (its state from the heartbeat) without creating
  // anything. Otherwise asks for a new one and polls. A new instance seen in
  // standby for 1 s is connected, once; when that connect answers 404 the
  // instance is deleted and asked for again, once per call. Gives up with
  // "等待 Ability <template> 进入 Running 超时，最近状态: <state of the last
  // matching instance, with its detail>", followed by "；最近轮询错误: <error>"
  // when a poll failed at any time.
  core::Result<Instance> Activate(const core::Context& ctx, std::string_view template_name,
                                  std::string_view ability_name, core::Duration timeout);

  // The first running heartbeat of the instance and ability: "Ability 实例
  // <id> 没有上报期望 heartbeat <ability>" when none comes in time.
  core::Result<Heartbeat> WaitHeartbeat(const core::Context& ctx, std::string_view instance_id,
                                        std::string_view ability_name, core::Duration timeout);

  // Asks the framework to delete the instance; 404 (already gone) counts as
  // success. A blank id fails "Ability instance ID 不能为空" without a request.
  core::Status Stop(const core::Context& ctx, std::string_view instance_id) override;

  // Success once the instance no longer runs: a heartbeat of it that is not
  // running, or none at all; when the heartbeats cannot be read, the
  // instance list showing it "Terminated" or "Inactive" (exactly), or not at
  // all. "Ability 实例 <id> 未在 <timeout> 内确认停止" when that never comes.
  core::Status WaitStopped(const core::Context& ctx, std::string_view instance_id, core::Duration timeout) override;

 private:
  friend core::Result<Client> NewClient(std::string_view endpoint, const core::Clock& clock, ClientOptions options);
  struct Call;

  Client(std::string endpoint, std::string base_path, const core::Clock& clock, ClientOptions options);

  // One exchange; the body of a 2xx answer (read only when read_answer).
  core::Result<std::string> Exchange(const core::Context& ctx, const Call& call, bool read_answer);
  core::Status RequestActivation(const core::Context& ctx, std::string_view template_name);
  core::Status RequestLifecycle(const core::Context& ctx, std::string_view instance_id, std::string_view command);
  // Pauses between polls; the context's error when it ended.
  core::Status Pause(const core::Context& ctx);
  core::Time Now() const;

  std::string endpoint_;
  std::string base_path_;     // the endpoint's path, without a trailing "/"
  const core::Clock* clock_;  // never null
  ClientOptions options_;
  std::unique_ptr<httpstream::ConnectionCache> connections_;
};

// A client for the framework at endpoint: surrounding white space is
// removed, the scheme must be http or https and the host not empty, else
// "AbilityFramework endpoint 无效: <endpoint as given>". clock gives the
// waits' deadlines and the standby delay; it must outlive the client.
core::Result<Client> NewClient(std::string_view endpoint, const core::Clock& clock, ClientOptions options = {});

// What StopAll did.
struct StopAllResult {
  int confirmed = 0;                  // instances confirmed stopped
  std::vector<std::string> failures;  // "停止 Ability <id>: …" first, then "确认 Ability <id> 停止: …"
};

// Stops the activated instances (ids in activation order) from the last to
// the first, then confirms each accepted one in that same order, each with
// the whole timeout. An instance whose stop failed is not waited for.
StopAllResult StopAll(const core::Context& ctx, AbilityStopClient& client, const std::vector<std::string>& instance_ids,
                      core::Duration timeout);

}  // namespace talveron::abilityframework
