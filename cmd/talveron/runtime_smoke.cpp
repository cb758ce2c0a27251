/*
 * Proves that an installed runtime works: it starts the runner, waits for its health answer,
 * starts one scene, waits until it is running and stops it, giving up at the first step that
 * fails. The entry point for installed packs only reads the request body from the pack and passes
 * it on. The runner's output goes to a temporary log, and a guard object stops the process on
 * every return. Both waiting loops share one deadline, set just after the start.
 */
#include "cmd/talveron/runtime_smoke.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cmd/talveron/listen_probe.h"
#include "internal/ports/process/output.h"
#include "internal/ports/process/process.h"
#include "internal/simulation/binding.h"
#include "internal/simulation/install_rules.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/runtime_pack.h"
#include "pkg/core/clock.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "pkg/httpstream/path_segment.h"
#include "pkg/httpstream/request.h"

namespace talveron::cli {

namespace runtime_smoke_detail {
namespace {

constexpr std::string_view kRegistryToken = "TALVERON_RUNTIME_REGISTRY_TOKEN";
constexpr auto kGroupPoll = std::chrono::milliseconds(5);

// The runtime log: a new file in the temporary folder, closed and deleted
// when the test ends.
class SmokeLog {
 public:
  // mkostemps replaces the X's inside path itself, so path then holds the real name for the later
  // unlink. The 4 is the length of the ".log" suffix that must stay as it is. Close-on-exec keeps
  // this descriptor out of other programs the process starts.
  static core::Result<std::unique_ptr<SmokeLog>> Create() {
    std::string path = ports::process::TemporaryFolder() + "/talveron-runtime-smoke-XXXXXX.log";
    const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);  // mode 0600
    if (fd < 0) return core::Fail(fmt::format("创建 Runtime smoke 日志 {} 失败: {}", path, core::ErrnoText(errno)));
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<SmokeLog>(new SmokeLog(std::move(path), fd));
  }
  ~SmokeLog() {
    ::close(fd_);
    (void)::unlink(path_.c_str());  // a log already gone is no concern here
  }
  SmokeLog(const SmokeLog&) = delete;
  SmokeLog& operator=(const SmokeLog&) = delete;

  int fd() const { return fd_; }

  // The last max bytes, without a partial character at their start and
  // trimmed of white space.
  std::string Tail(size_t max) const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return {};
    // The subtraction is done in signed off_t, so a log shorter than max gives a negative number
    // that becomes 0. With 10000 bytes and a max of 4000, reading starts at 6000.
    const off_t start = std::max<off_t>(0, st.st_size - static_cast<off_t>(max));
    std::string text(static_cast<size_t>(st.st_size - start), '\0');
    size_t got = 0;
    // pread leaves the file offset alone. That matters because the runtime writes through the same
    // open file, and moving the offset would make its next output land in the wrong place. The
    // size was fixed by fstat, so output added meanwhile is not read.
    while (got < text.size()) {
      const ssize_t n = ::pread(fd_, text.data() + got, text.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    size_t skip = 0;
    // Only a cut start can split a character. UTF-8 has at most three continuation bytes
    // (10xxxxxx) after a lead byte, so skipping stops there; a three-byte character cut after its
    // first byte makes skip 2.
    if (start > 0) {
      while (skip < text.size() && skip < 3 && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
    }
    return std::string(core::TrimSpace(std::string_view(text).substr(skip)));
  }

 private:
  SmokeLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Stops the runtime on every way out of the test.
class SmokeProcess {
 public:
  explicit SmokeProcess(std::shared_ptr<ports::process::Tree> tree) : tree_(std::move(tree)) {}
  // Blocks until the runner has exited, so leaving RunRuntimeSmoke can take noticeably longer than
  // its last step.
  ~SmokeProcess() { StopSmokeProcess(tree_); }
  SmokeProcess(const SmokeProcess&) = delete;
  SmokeProcess& operator=(const SmokeProcess&) = delete;

 private:
  std::shared_ptr<ports::process::Tree> tree_;
};

// An answer's text as a message quotes it: at most kSmokeQuotedAnswer
// bytes, never ending in a partial character.
std::string Quoted(const std::string& body) {
  if (body.size() <= kSmokeQuotedAnswer) return body;
  // body[end] is the first byte left out. While it is a continuation byte, the character began
  // earlier, so end moves back to that character's lead byte and the whole character is dropped.
  size_t end = kSmokeQuotedAnswer;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

// The two members the test reads of the start and query answers.
struct SmokeInstance {
  std::string instance_id;
  std::string state;
};

// Sets the members that body carries as texts; false when body is not a
// JSON object or one of the two members has another type.
bool DecodeInstance(const std::string& body, SmokeInstance& into) {
  // A missing or null member leaves the field as it was, which the polling loop relies on to keep
  // the last known state. The two members are taken separately, so one may be set even when the
  // other makes the result false.
  auto parsed = core::Parse(body);
  if (!parsed || !parsed->is_object()) return false;
  bool ok = true;
  auto take = [&](const char* key, std::string& field) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return;
    if (!it->is_string()) {
      ok = false;
      return;
    }
    field = it->get<std::string>();
  };
  take("instance_id", into.instance_id);
  take("state", into.state);
  return ok;
}

std::string HostPort(const std::string& host, const std::string& port) {
  // A colon in the host means an IPv6 address, which needs brackets to keep it apart from the
  // port: "::1" with port 8080 gives "[::1]:8080".
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

core::Error ContextError(const core::Context& ctx) {
  // The fallback serves a pause hook that reports failure while the context itself has no error.
  if (auto err = ctx.Err()) return *err;
  return core::ErrCanceled;
}

// Error answers get the same size cap as good ones, as their text is quoted in messages. Proxies
// are turned off because the runtime listens on this machine's loopback, which a proxy elsewhere
// could not reach.
core::Result<httpstream::Response> Exchange(const core::Context& ctx, std::string method, std::string url,
                                            std::string body = {}, bool json = false) {
  httpstream::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  if (json) request.headers.push_back({"Content-Type", "application/json"});
  request.timeout = kSmokeRequestLimit;
  request.max_body_bytes = kSmokeMaxAnswer;
  request.over_cap = httpstream::OverCap::kCut;
  request.max_error_body_bytes = kSmokeMaxAnswer;
  request.proxy = httpstream::ProxyUse::kNone;
  return httpstream::Send(ctx, request);
}

}  // namespace
}  // namespace runtime_smoke_detail

core::Result<std::vector<std::string>> SmokeEnvironment(const std::map<std::string, std::string>& base,
                                                        const simulation::RuntimeInstallation& installation) {
  using namespace runtime_smoke_detail;
  // The map keeps one value per name, and later writes win: the installation's content, endpoint
  // and profile settings override what was inherited from base. It also makes the result sorted by
  // name.
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : base) {
    // Runtime code has no use for the server's secrets or the registry's.
    if (simulation::IsServerSecret(name) || name == kRegistryToken) continue;
    env[name] = value;
  }
  auto put = [&](const std::string& entry) {
    // Only the first '=' separates, so "A=b=c" sets A to "b=c". Entries without a name or without
    // '=' are dropped.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  };
  auto content = simulation::RuntimeContentEnvironment(installation.content_refs);
  if (!content) return core::Fail(content.error());
  for (const auto& entry : *content) put(entry);
  for (const auto& entry : simulation::RuntimeEndpointEnvironment(installation.endpoint)) put(entry);
  put("TALVERON_SIM_PROFILE=" + installation.profile.runtime_profile_id);
  // Python buffers output in blocks when it goes to a file. Unbuffered, the last lines are already
  // in the log when a health timeout quotes its tail.
  put("PYTHONUNBUFFERED=1");
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

core::Status RunRuntimeSmoke(const core::Context& ctx, std::string_view scene_key, std::string_view body,
                             const simulation::RuntimeInstallation& installation, const SmokeTiming& timing) {
  using namespace runtime_smoke_detail;
  // The clock and the pause can each be replaced through timing, so the waiting loops can run
  // without real time passing.
  const core::Clock& clock = timing.clock ? *timing.clock : core::SystemClock();
  auto pause = [&](core::Duration d) { return timing.pause ? timing.pause(ctx, d) : ctx.SleepFor(d); };
  auto step = [&](std::string_view text) {
    if (timing.on_step) timing.on_step(text);
  };

  const std::string endpoint = installation.endpoint;
  auto url = simulation::ParseEndpointURL(endpoint);
  if (!url || url->scheme != "http" || !url->has_authority || url->host.empty() || url->port.empty()) {
    return core::Fail("本机 Runtime endpoint 必须是带端口的 http URL");
  }
  if (url->host != "127.0.0.1" && url->host != "localhost" && url->host != "::1") {
    return core::Fail("本机 Runtime Pack endpoint 只能绑定 loopback");
  }

  step("Runtime smoke: 检查端口");
  // This must come before the start: a program already listening there could answer healthz in
  // place of the runtime under test and make the smoke pass wrongly.
  if (ProbeConnect(url->host, url->port, kSmokePortProbe)) {
    return core::Fail(fmt::format("Runtime smoke 端口已被占用: {}", HostPort(url->host, url->port)));
  }

  auto executable = simulation::RuntimeRunnerExecutable(installation.environment_path, installation.runner);
  if (!executable) return core::Fail(executable.error());
  auto log = SmokeLog::Create();
  if (!log) return core::Fail(log.error());
  auto env = SmokeEnvironment(core::env::Snapshot(), installation);
  if (!env) return core::Fail(env.error());

  step("Runtime smoke: 启动 Runtime");
  ports::process::Command cmd;
  cmd.path = *executable;
  cmd.dir = installation.environment_path;
  cmd.env = std::move(*env);
  // Both streams share one descriptor and so one file offset, which keeps their output in the
  // order it was written.
  cmd.stdout_fd = (*log)->fd();
  cmd.stderr_fd = (*log)->fd();
  auto started = ports::process::Start(cmd);
  if (!started) return core::Fail(core::Error::Wrap("启动 Runtime smoke 失败", started.error()));
  // Declared after log, so it is destroyed first: the process is stopped before its log is closed
  // and deleted.
  const SmokeProcess process(*started);
  const core::Time deadline = clock.Now().Add(kSmokeWindow);

  step("Runtime smoke: 等待 healthz");
  while (true) {
    // The deadline is checked only between requests, so an exchange begun just before it may still
    // run to its own time limit.
    if (clock.Now() >= deadline) {
      return core::Fail(fmt::format("Runtime healthz 超时: {}", (*log)->Tail(kSmokeLogTail)));
    }
    // A refused connection or another status is normal while the runtime comes up, so each is
    // simply tried again until the deadline.
    auto health = Exchange(ctx, "GET", endpoint + "/healthz");
    if (health && health->status == 200) break;
    // Cancellation ends the loop here; the failed exchange before it is not reported itself.
    if (!pause(kSmokePause)) return core::Fail(ContextError(ctx));
  }

  step(fmt::format("Runtime smoke: 启动场景 {}", scene_key));
  auto start =
      Exchange(ctx, "POST", endpoint + "/api/v1/scenes/" + httpstream::EscapePathSegment(scene_key) + "/instances",
               std::string(body), true);
  if (!start) return core::Fail(start.error());
  if (start->status != 201 && start->status != 200) {
    return core::Fail(fmt::format("Runtime smoke 启动场景失败 HTTP {}: {}", start->status, Quoted(start->body)));
  }
  SmokeInstance instance;
  if (!DecodeInstance(start->body, instance) || instance.instance_id.empty()) {
    return core::Fail("Runtime smoke 启动响应缺少 instance_id");
  }
  const std::string instance_url =
      endpoint + "/api/v1/scene-instances/" + httpstream::EscapePathSegment(instance.instance_id);

  step("Runtime smoke: 等待场景 running");
  // The first query comes without a pause, and even a start answer that already said "running" is
  // checked by one if time is left. Failed queries and other statuses are retried.
  while (clock.Now() < deadline) {
    auto query = Exchange(ctx, "GET", instance_url);
    if (query && query->status == 200) {
      (void)DecodeInstance(query->body, instance);  // a bad answer keeps the state known so far
      if (instance.state == "running") break;
      // A failed scene ends the test at once instead of using up the rest of the window.
      if (instance.state == "failed") {
        return core::Fail(fmt::format("Runtime smoke 场景加载失败: {}", Quoted(query->body)));
      }
    }
    if (!pause(kSmokePause)) return core::Fail(ContextError(ctx));
  }
  // Reached by the break or by the deadline. If time ran out before any query, the state still
  // comes from the start answer.
  if (instance.state != "running") return core::Fail("Runtime smoke 场景未进入 running");

  step("Runtime smoke: 停止场景");
  // Stopping is part of what is tested, so a refused stop fails the smoke although the process is
  // ended right afterwards anyway.
  auto stop = Exchange(ctx, "POST", instance_url + "/stop");
  if (!stop) return core::Fail(stop.error());
  if (!stop->ok()) return core::Fail(fmt::format("Runtime smoke 停止场景失败 HTTP {}", stop->status));
  return core::Ok();
}

core::Status RunInstalledRuntimeSmoke(const core::Context& ctx, std::string_view pack_dir,
                                      const simulation::RuntimeInstallation& installation,
                                      const simulation::RuntimePackManifest& manifest, const SmokeTiming& timing) {
  auto file = simulation::OpenRuntimePackFile(pack_dir, manifest.smoke_request.path);
  if (!file) return core::Fail(file.error());
  std::string body;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(file->Get(), buf, sizeof buf);
    // A read interrupted by a signal has taken no data, so it is repeated; 0 marks the end of the
    // file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return core::Fail(
          fmt::format("读取 {}/{} 失败: {}", pack_dir, manifest.smoke_request.path, core::ErrnoText(errno)));
    }
    if (n == 0) break;
    // The explicit length keeps zero bytes in the request, and a short read adds only what
    // arrived.
    body.append(buf, static_cast<size_t>(n));
  }
  return RunRuntimeSmoke(ctx, manifest.smoke_scene_key, body, installation, timing);
}

// Does nothing for a null tree. The waits use a background context and not the test's, so a
// cancelled test still cleans up its process.
void StopSmokeProcess(const std::shared_ptr<ports::process::Tree>& tree, core::Duration grace) {
  using namespace runtime_smoke_detail;
  if (!tree) return;
  (void)tree->Terminate();  // an empty group is no failure here
  {
    auto [wait_ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), grace);
    auto exited = tree->Wait(wait_ctx);
    cancel();
    // If grace runs out, the runner is terminated again and then waited for without a limit, so
    // the function does not return while the runner itself is alive.
    if (!exited) {
      (void)tree->Terminate();
      (void)tree->Wait(core::Context::Background());  // the runner's own exit; its result plays no part
    }
  }
  // The kill reaches the other processes of the group asynchronously: the
  // test is over only when none of them runs any more.
  const auto give_up = std::chrono::steady_clock::now() + grace;
  // This uses the real steady clock, so a clock replaced through timing has no effect on cleanup.
  // The group gets a fresh grace period, after which waiting ends even if some process is left.
  while (std::chrono::steady_clock::now() < give_up) {
    auto alive = tree->Alive();
    // When the group cannot be queried there is nothing to wait on, so that ends the loop just as
    // an empty group does.
    if (!alive || !*alive) break;
    std::this_thread::sleep_for(kGroupPoll);
  }
  (void)tree->Close();  // Close never fails
}

}  // namespace talveron::cli
