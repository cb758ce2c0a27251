/*
 * Talks to the AbilityFramework over HTTP to upload packages, activate abilities, and watch and
 * stop their instances. Requests go through Exchange, which applies the timeout and size caps and
 * turns a refused status into an error carrying a ResponseError; the decoding helpers then turn
 * the answers into records. The waiting methods share one pattern: a deadline taken from the
 * injected clock, a poll, then Pause, until the goal is seen, the deadline passes or the context
 * ends. Activate joins the instance list with the heartbeats, as a listed instance counts as
 * running only when a heartbeat says so.
 */
#include "internal/abilityframework/client.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "pkg/core/casefold.h"
#include "pkg/core/json.h"
#include "pkg/core/raw_json.h"
#include "pkg/core/text.h"
#include "pkg/httpstream/path_segment.h"
#include "pkg/httpstream/request.h"

namespace talveron::abilityframework {

namespace {

// These are appended to an endpoint stripped of its trailing slashes, so each must begin with one.
constexpr std::string_view kInstancesPath = "/api/instance";
constexpr std::string_view kTemplatesPath = "/api/cr";
constexpr std::string_view kHeartbeatsPath = "/api/ability-heartbeat";
constexpr std::string_view kPackagePath = "/api/package";
constexpr std::string_view kLifecyclePath = "/api/lifecycle-request";

class SleepingPacer final : public Pacer {
 public:
  bool Sleep(const core::Context& ctx, core::Duration d) override { return ctx.SleepFor(d); }
};

// Case is ignored, so "Running" and "running" are the same state.
bool Running(std::string_view state) { return core::EqualFold(state, "running"); }

// A pacer may report an early end while the context holds no error; the cancel error then stands
// in, so that callers still get a failure.
core::Error ContextError(const core::Context& ctx) {
  auto err = ctx.Err();
  return err ? *err : core::ErrCanceled;
}

core::Error ParseFailure(std::string_view path, const core::Error& cause) {
  return core::Error::Wrap(fmt::format("解析 AbilityFramework {} 响应失败", path), cause);
}

// A list answer: an empty body or null is an empty list; each item is read
// by read(item value, item text, record).
template <typename T, typename Read>
core::Result<std::vector<T>> DecodeList(std::string_view path, const std::string& body, Read read) {
  std::vector<T> out;
  if (core::TrimSpace(body).empty()) return out;
  auto parsed = core::Parse(body);
  if (!parsed) return core::Fail(ParseFailure(path, parsed.error()));
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return core::Fail(ParseFailure(path, core::Error::New("响应不是 JSON 数组")));
  // The source text of each item, in array order, is handed to read next to the parsed value; an
  // item without a matching text gets an empty view.
  const std::vector<std::string_view> texts = core::RawArrayItems(body);
  out.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    T record{};
    const std::string_view text = i < texts.size() ? texts[i] : std::string_view();
    // One unreadable item fails the whole list; nothing is skipped and no partial list is
    // returned.
    if (auto s = read((*parsed)[i], text, record); !s) return core::Fail(ParseFailure(path, s.error()));
    out.push_back(std::move(record));
  }
  return out;
}

// An object answer; an empty body leaves the record empty.
template <typename T>
core::Result<T> DecodeObject(std::string_view path, const std::string& body) {
  T record{};
  if (core::TrimSpace(body).empty()) return record;
  auto parsed = core::Parse(body);
  if (!parsed) return core::Fail(ParseFailure(path, parsed.error()));
  // Unlike in DecodeList, a null answer has no special case here and goes to FromJson like any
  // other value.
  if (auto s = FromJson(*parsed, record); !s) return core::Fail(ParseFailure(path, s.error()));
  return record;
}

// The running instance of the template and ability that a heartbeat
// vouches for, its state taken from the heartbeat.
std::optional<Instance> MatchRunningInstance(const std::vector<Instance>& instances,
                                             const std::vector<Heartbeat>& heartbeats, std::string_view template_name,
                                             const std::set<std::string, std::less<>>& excluded,
                                             std::string_view ability_name) {
  // Holds pointers into instances, which therefore must not change while the map is in use.
  std::map<std::string, const Instance*, std::less<>> by_id;
  for (const auto& instance : instances) by_id[instance.instance_id] = &instance;  // a later entry wins
  // The order of the heartbeats, not that of the instances, decides which one is returned when
  // several qualify.
  for (const auto& beat : heartbeats) {
    if (excluded.contains(beat.id) || beat.ability_name != ability_name || !Running(beat.state)) continue;
    auto found = by_id.find(beat.id);
    if (found == by_id.end()) continue;
    const Instance& instance = *found->second;
    // The template is checked on the instance, as the heartbeat was only matched by id, ability
    // and state.
    if (instance.cr_name != template_name || instance.ability_name != ability_name) continue;
    // A copy, so that the heartbeat's state can replace the listed one without touching the
    // caller's list.
    Instance match = instance;
    match.state = beat.state;
    return match;
  }
  return std::nullopt;
}

// The instance's state, followed by its detail when it has one.
std::string FormatInstanceState(const Instance& instance) {
  const std::string_view detail = core::TrimUnicodeSpace(instance.detail);
  // A detail reading "null" counts as none: state "Standby" with detail "null" gives just
  // "Standby". The outer trim below covers an empty state, where the detail would otherwise start
  // with a space.
  if (detail.empty() || detail == "null") return instance.state;
  return std::string(core::TrimUnicodeSpace(instance.state + " " + std::string(detail)));
}

}  // namespace

// One pacer for the whole process, built on first use; it holds no data, so clients can share it.
Pacer& RealPacer() {
  static SleepingPacer pacer;
  return pacer;
}

// 0 means that the error carries no HTTP answer, for example a failed connection, so a comparison
// with 404 is false for it.
int ResponseStatus(const core::Error& err) {
  const auto* response = err.As<ResponseError>();
  return response ? response->status_code : 0;
}

// One request as Exchange takes it. The JSON requests fill body, while the package upload names a
// file in body_file instead.
struct Client::Call {
  std::string method{};
  std::string path{};  // below the endpoint, escaped
  std::vector<httpstream::Header> headers{};
  std::string body{};
  std::filesystem::path body_file{};
};

// Only the address of the clock is kept, so the clock must outlive the client and whatever it is
// moved into.
Client::Client(std::string endpoint, std::string base_path, const core::Clock& clock, ClientOptions options)
    : endpoint_(std::move(endpoint)),
      base_path_(std::move(base_path)),
      clock_(&clock),
      options_(options),
      connections_(std::make_unique<httpstream::ConnectionCache>()) {}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

core::Result<Client> NewClient(std::string_view endpoint, const core::Clock& clock, ClientOptions options) {
  const std::string trimmed(core::TrimUnicodeSpace(endpoint));
  auto invalid = [&] { return core::Fail(fmt::format("AbilityFramework endpoint 无效: {}", endpoint)); };
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return invalid();
  const std::string_view scheme = parsed->scheme();
  if (!core::EqualFold(scheme, "http") && !core::EqualFold(scheme, "https")) return invalid();
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return invalid();
  std::string base = trimmed;
  while (base.ends_with('/')) base.pop_back();
  std::string base_path(parsed->encoded_path());
  while (base_path.ends_with('/')) base_path.pop_back();
  return Client(std::move(base), std::move(base_path), clock, options);
}

core::Time Client::Now() const { return clock_->Now(); }

// Waits one poll interval and turns an early end into the context's error, which the waiting
// methods pass on in place of their timeout message.
core::Status Client::Pause(const core::Context& ctx) {
  Pacer& pacer = options_.pacer ? *options_.pacer : RealPacer();
  if (!pacer.Sleep(ctx, kPollInterval)) return core::Fail(ContextError(ctx));
  return core::Ok();
}

// Sends one call and returns the body of a successful answer, or an empty string when read_answer
// is false. Failures fall into three kinds: an answer over the cap is reported as a parse failure,
// a transport error is passed on as it is, and a refused status becomes an error whose data
// ResponseStatus can read.
core::Result<std::string> Client::Exchange(const core::Context& ctx, const Call& call, bool read_answer) {
  // Used in error messages only; the request URL is built from the endpoint, which already
  // contains the base path.
  const std::string path = base_path_ + call.path;
  httpstream::Request req;
  req.method = call.method;
  req.url = endpoint_ + call.path;
  req.headers = call.headers;
  req.body = call.body;
  req.body_file = call.body_file;
  req.timeout = options_.request_timeout;
  req.max_body_bytes = kMaxAnswerBytes;
  // An answer nobody reads is drained up to the cap and dropped.
  req.over_cap = read_answer ? httpstream::OverCap::kRefuse : httpstream::OverCap::kCut;
  req.max_error_body_bytes = kMaxErrorBodyBytes;
  req.connections = connections_.get();
  auto answer = httpstream::Send(ctx, req);
  if (!answer) {
    if (core::Is(answer.error(), httpstream::ErrAnswerTooLarge)) return core::Fail(ParseFailure(path, answer.error()));
    return core::Fail(answer.error());
  }
  if (!answer->ok()) {
    ResponseError refused{call.method, path, answer->status, std::string(core::TrimUnicodeSpace(answer->body))};
    // The text is formatted before refused is moved into the error as its data.
    std::string text = fmt::format("AbilityFramework {} {} 返回 {}: {}", refused.method, refused.path,
                                   refused.status_code, refused.message);
    return core::Fail(core::Error::New(std::move(text)).WithData(std::move(refused)));
  }
  if (!read_answer) return std::string();
  return std::move(answer->body);
}

core::Result<std::vector<Instance>> Client::ListInstances(const core::Context& ctx) {
  auto body = Exchange(ctx, Call{"GET", std::string(kInstancesPath)}, true);
  if (!body) return core::Fail(body.error());
  // Instances are read from the item's source text as well as its parsed value; templates and
  // heartbeats need the value alone.
  return DecodeList<Instance>(
      base_path_ + std::string(kInstancesPath), *body,
      [](const core::Json& value, std::string_view text, Instance& out) { return FromJson(value, text, out); });
}

core::Result<std::vector<Template>> Client::ListTemplates(const core::Context& ctx) {
  auto body = Exchange(ctx, Call{"GET", std::string(kTemplatesPath)}, true);
  if (!body) return core::Fail(body.error());
  return DecodeList<Template>(
      base_path_ + std::string(kTemplatesPath), *body,
      [](const core::Json& value, std::string_view, Template& out) { return FromJson(value, out); });
}

core::Result<std::vector<Heartbeat>> Client::Heartbeats(const core::Context& ctx) {
  auto body = Exchange(ctx, Call{"GET", std::string(kHeartbeatsPath)}, true);
  if (!body) return core::Fail(body.error());
  return DecodeList<Heartbeat>(
      base_path_ + std::string(kHeartbeatsPath), *body,
      [](const core::Json& value, std::string_view, Heartbeat& out) { return FromJson(value, out); });
}

// The body is sent from the file itself. Only the last component of the path goes into the header,
// so "/tmp/x/arm.zip" is announced as "arm.zip".
core::Status Client::UploadPackage(const core::Context& ctx, const std::string& package_path) {
  Call call{"POST", std::string(kPackagePath)};
  call.headers = {{"Content-Type", "application/zip"},
                  {"X-Talveron-Package-Filename", std::filesystem::path(package_path).filename().string()}};
  call.body_file = package_path;
  auto sent = Exchange(ctx, call, false);
  if (!sent) return core::Fail(sent.error());
  return core::Ok();
}

// Success means that the framework took on the task, not that an instance runs; Activate polls for
// that. An empty answer decodes to an empty receipt and so fails the taskId check.
core::Status Client::RequestActivation(const core::Context& ctx, std::string_view template_name) {
  core::Json request = core::Json::object();
  request["connect"] = true;
  request["start"] = true;
  request["template"] = std::string(template_name);
  Call call{"POST", std::string(kInstancesPath), {{"Content-Type", "application/json"}}, core::Marshal(request)};
  auto body = Exchange(ctx, call, true);
  if (!body) return core::Fail(body.error());
  auto receipt = DecodeObject<ActivationReceipt>(base_path_ + std::string(kInstancesPath), *body);
  if (!receipt) return core::Fail(receipt.error());
  if (core::TrimUnicodeSpace(receipt->task_id).empty())
    return core::Fail("AbilityFramework activation 回执缺少 taskId");
  // A receipt that names no template is accepted; only a different name is refused.
  if (!receipt->template_name.empty() && receipt->template_name != template_name) {
    return core::Fail(fmt::format("AbilityFramework activation 回执模板不匹配: {}", receipt->template_name));
  }
  return core::Ok();
}

// The answer is not read: a successful status is the whole confirmation, and the effect shows up
// only in later polls.
core::Status Client::RequestLifecycle(const core::Context& ctx, std::string_view instance_id,
                                      std::string_view command) {
  core::Json request = core::Json::object();
  request["abilityInstanceId"] = std::string(instance_id);
  request["command"] = std::string(command);
  Call call{"POST", std::string(kLifecyclePath), {{"Content-Type", "application/json"}}, core::Marshal(request)};
  auto sent = Exchange(ctx, call, false);
  if (!sent) return core::Fail(sent.error());
  return core::Ok();
}

// Ready means that the instance list can be fetched and decoded, even if it is empty. The deadline
// is checked between rounds, so a request under way may run past it, and a timeout of zero fails
// without asking once.
core::Status Client::WaitReady(const core::Context& ctx, core::Duration timeout) {
  const core::Time deadline = Now().Add(timeout);
  std::optional<core::Error> last;
  while (Now().Before(deadline)) {
    auto listed = ListInstances(ctx);
    if (listed) return core::Ok();
    // Only the newest failure is kept, to be wrapped as the cause of the timeout.
    last = listed.error();
    if (auto paused = Pause(ctx); !paused) return paused;
  }
  const std::string text = fmt::format("等待 AbilityFramework {} 就绪超时", endpoint_);
  if (!last) return core::Fail(text);
  return core::Fail(core::Error::Wrap(text, *last));
}

// Uploads the package only when its template is not listed yet, then polls until it appears. The
// timeout starts before the first listing, so the time spent on the upload is taken from the
// polling.
core::Status Client::EnsurePackage(const core::Context& ctx, std::string_view template_name,
                                   const std::string& package_path, core::Duration timeout) {
  auto listed = [&](const std::vector<Template>& templates) {
    for (const auto& t : templates) {
      if (t.metadata.name == template_name) return true;
    }
    return false;
  };
  const core::Time deadline = Now().Add(timeout);
  auto templates = ListTemplates(ctx);
  // Fatal here, because without the list there is no telling whether an upload is needed; after
  // the upload a failed listing just leads to the next poll.
  if (!templates) return core::Fail(templates.error());
  if (listed(*templates)) return core::Ok();
  if (auto uploaded = UploadPackage(ctx, package_path); !uploaded) return uploaded;
  while (Now().Before(deadline)) {
    if (auto now_listed = ListTemplates(ctx); now_listed && listed(*now_listed)) return core::Ok();
    if (auto paused = Pause(ctx); !paused) return paused;
  }
  return core::Fail(fmt::format("Ability 包上传后没有出现模板 {}", template_name));
}

// Returns an instance that already runs, or requests one and polls until a heartbeat vouches for
// it. Errors before the loop end the call; inside it they are remembered for the timeout message
// and polling goes on, except that a failed pause returns at once.
core::Result<Instance> Client::Activate(const core::Context& ctx, std::string_view template_name,
                                        std::string_view ability_name, core::Duration timeout) {
  const core::Time deadline = Now().Add(timeout);
  auto instances = ListInstances(ctx);
  if (!instances) return core::Fail(instances.error());
  auto heartbeats = Heartbeats(ctx);
  if (!heartbeats) return core::Fail(heartbeats.error());
  std::set<std::string, std::less<>> excluded;
  if (auto running = MatchRunningInstance(*instances, *heartbeats, template_name, excluded, ability_name)) {
    return std::move(*running);
  }
  // Ids known before the request: the loop does not connect those, as they are not the product of
  // this activation. They may still be returned if a heartbeat later shows them running.
  std::set<std::string, std::less<>> baseline;
  for (const auto& instance : *instances) baseline.insert(instance.instance_id);
  // Heartbeats that already run this ability but did not match are ruled out for good. If "a1"
  // runs it under another template, "a1" cannot be taken for the new instance later.
  for (const auto& beat : *heartbeats) {
    if (beat.ability_name == ability_name && Running(beat.state)) excluded.insert(beat.id);
  }
  if (auto requested = RequestActivation(ctx, template_name); !requested) return core::Fail(requested.error());

  // The time at which each new instance was first seen in standby. The entry is never renewed,
  // even if the instance leaves that state and comes back to it.
  std::map<std::string, core::Time, std::less<>> standby_since;
  std::set<std::string, std::less<>> connected;
  bool recreated = false;
  std::string last_state;
  std::optional<core::Error> last_poll_error;
  while (Now().Before(deadline)) {
    auto listed = ListInstances(ctx);
    if (!listed) {
      last_poll_error = core::Error::Wrap("读取 Ability instance 列表", listed.error());
    } else {
      for (const auto& instance : *listed) {
        if (instance.cr_name != template_name || instance.ability_name != ability_name) continue;
        // Recorded before the baseline check, so the timeout message can also show the state of an
        // older instance of the same template.
        last_state = FormatInstanceState(instance);
        const std::string& id = instance.instance_id;
        if (baseline.contains(id) || !core::EqualFold(instance.state, "standby")) continue;
        const core::Time now = Now();
        const core::Time since = standby_since.try_emplace(id, now).first->second;
        // New instances get kStandbyConnectDelay to leave standby by themselves. One first seen at
        // time t is connected in the first poll at or after t plus that delay that still finds it
        // in standby.
        if (now.Sub(since) < kStandbyConnectDelay || connected.contains(id)) continue;
        // Marked before the request, so each id gets one connect attempt whether or not it
        // succeeds.
        connected.insert(id);
        auto connect = RequestLifecycle(ctx, id, "connect");
        if (connect) continue;
        last_poll_error = core::Error::Wrap(fmt::format("恢复 Standby Ability {}", id), connect.error());
        // Failures other than 404, and a 404 after the one recreation, are only remembered; the
        // loop keeps polling.
        if (ResponseStatus(connect.error()) != 404 || recreated) continue;
        // The framework lost the instance: delete what is left of it and
        // ask for a new one, once per activation.
        recreated = true;
        // Keeps a leftover heartbeat of the lost instance from being returned as the running one.
        excluded.insert(id);
        // Stop reports success on a 404, so an instance that is already gone still leads to the
        // new request; another deletion failure skips it.
        if (auto deleted = Stop(ctx, id); !deleted) {
          last_poll_error = core::Error::Wrap(fmt::format("删除已消失的 Ability {}", id), deleted.error());
        } else if (auto again = RequestActivation(ctx, template_name); !again) {
          last_poll_error = core::Error::Wrap("重新创建已消失的 Ability", again.error());
        }
      }
    }
    auto beats = Heartbeats(ctx);
    if (!beats) {
      last_poll_error = core::Error::Wrap("读取 Ability heartbeat", beats.error());
    } else if (listed) {
      // Needs both lists from the same round; if either request failed, nothing is matched until
      // the next one.
      if (auto running = MatchRunningInstance(*listed, *beats, template_name, excluded, ability_name)) {
        return std::move(*running);
      }
    }
    if (auto paused = Pause(ctx); !paused) return core::Fail(paused.error());
  }
  std::string text =
      fmt::format("等待 Ability {} 进入 Running 超时，最近状态: {}", template_name, core::TrimUnicodeSpace(last_state));
  // A successful round does not clear last_poll_error, so the error quoted may come from an
  // earlier round than the last.
  if (!last_poll_error) return core::Fail(std::move(text));
  text += "；最近轮询错误: " + last_poll_error->Message();
  return core::Fail(core::Error::WrapText(std::move(text), *last_poll_error));
}

// Id, ability and running state must all match in a single heartbeat. Failed polls are retried
// silently and do not appear in the timeout error.
core::Result<Heartbeat> Client::WaitHeartbeat(const core::Context& ctx, std::string_view instance_id,
                                              std::string_view ability_name, core::Duration timeout) {
  const core::Time deadline = Now().Add(timeout);
  while (Now().Before(deadline)) {
    if (auto beats = Heartbeats(ctx)) {
      for (auto& beat : *beats) {
        if (beat.id == instance_id && beat.ability_name == ability_name && Running(beat.state)) {
          return std::move(beat);
        }
      }
    }
    if (auto paused = Pause(ctx); !paused) return core::Fail(paused.error());
  }
  return core::Fail(fmt::format("Ability 实例 {} 没有上报期望 heartbeat {}", instance_id, ability_name));
}

core::Status Client::Stop(const core::Context& ctx, std::string_view instance_id) {
  const std::string_view id = core::TrimUnicodeSpace(instance_id);
  // An empty id would aim the DELETE at the collection path instead of one instance.
  if (id.empty()) return core::Fail("Ability instance ID 不能为空");
  auto deleted =
      Exchange(ctx, Call{"DELETE", std::string(kInstancesPath) + "/" + httpstream::EscapePathSegment(id)}, false);
  // A 404 means that there is nothing left to delete, which makes stopping the same instance twice
  // succeed.
  if (!deleted && ResponseStatus(deleted.error()) != 404) return core::Fail(deleted.error());
  return core::Ok();
}

// Heartbeats decide first: an instance that is missing from them, or reported in a state other
// than running, has stopped. The instance list is consulted only in rounds where the heartbeat
// request fails, and there absence or one of two final states counts.
core::Status Client::WaitStopped(const core::Context& ctx, std::string_view instance_id, core::Duration timeout) {
  const core::Time deadline = Now().Add(timeout);
  while (Now().Before(deadline)) {
    if (auto beats = Heartbeats(ctx)) {
      bool reported = false;
      for (const auto& beat : *beats) {
        if (beat.id != instance_id) continue;
        if (!Running(beat.state)) return core::Ok();
        reported = true;
      }
      if (!reported) return core::Ok();
    } else if (auto instances = ListInstances(ctx)) {
      bool listed = false;
      for (const auto& instance : *instances) {
        if (instance.instance_id != instance_id) continue;
        // Compared exactly, unlike the running state, so "terminated" in lower case would keep the
        // wait going.
        if (instance.state == "Terminated" || instance.state == "Inactive") return core::Ok();
        listed = true;
      }
      if (!listed) return core::Ok();
    }
    if (auto paused = Pause(ctx); !paused) return paused;
  }
  return core::Fail(fmt::format("Ability 实例 {} 未在 {} 内确认停止", instance_id, core::FormatDuration(timeout)));
}

// Stops in reverse order: for ids a, b, c the requests go to c, b, a. Every request is sent before
// the first wait, so the instances can shut down side by side. Each id ends up either in failures
// or in the confirmed count, so the two add up to the number of ids given.
StopAllResult StopAll(const core::Context& ctx, AbilityStopClient& client, const std::vector<std::string>& instance_ids,
                      core::Duration timeout) {
  StopAllResult result;
  std::vector<std::string> accepted;
  for (auto it = instance_ids.rbegin(); it != instance_ids.rend(); ++it) {
    if (auto stopped = client.Stop(ctx, *it); !stopped) {
      result.failures.push_back(fmt::format("停止 Ability {}: {}", *it, stopped.error().Message()));
    } else {
      accepted.push_back(*it);
    }
  }
  // Only accepted stops are waited for. The timeout applies to each id separately, so three slow
  // instances can take about three times as long.
  for (const auto& id : accepted) {
    if (auto confirmed = client.WaitStopped(ctx, id, timeout); !confirmed) {
      result.failures.push_back(fmt::format("确认 Ability {} 停止: {}", id, confirmed.error().Message()));
    } else {
      ++result.confirmed;
    }
  }
  return result;
}

}  // namespace talveron::abilityframework
