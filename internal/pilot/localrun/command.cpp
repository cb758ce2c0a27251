/*
 * Carries a single skill run from command words to exit status. RunLocalSkillCommand parses the
 * flags, checks them, loads the input and the deployment, and picks the skill folder; RunExecution
 * then builds the runtime from local objects, starts the skill and waits for it. A failed wait
 * leads to a safe stop under a fresh context, and the latest known record is written before the
 * failure is returned. The event writer is shared by the agent reporter, the worker's stderr
 * callback and the runtime, so it is declared before them and outlives them.
 */
#include "internal/pilot/localrun/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "internal/pilot/ability/framework_client.h"
#include "internal/pilot/actions/runner.h"
#include "internal/pilot/bindings/catalog.h"
#include "internal/pilot/discovery/discovery.h"
#include "internal/pilot/localrun/event_writer.h"
#include "internal/pilot/records/status.h"
#include "internal/pilot/robotslots/robot_slots.h"
#include "internal/pilot/runtime/agent_gateway.h"
#include "internal/pilot/runtime/skill_runtime.h"
#include "internal/pilot/skills/catalog.h"
#include "internal/pilot/store/memory_stores.h"
#include "internal/pilot/ticker/ticker.h"
#include "internal/pilot/worker/supervisor.h"
#include "internal/ports/stop/stop.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/sorted_json.h"
#include "pkg/core/text.h"
#include "pkg/flags/flags.h"
#include "pkg/robotdeploy/deployment.h"

namespace talveron::pilot::localrun {

namespace {

using namespace std::chrono_literals;

// How long the one discovery pass may take.
constexpr core::Duration kDiscoveryTimeout = 10s;
// How long the safe stop after a failed wait may take at most.
constexpr core::Duration kStopTimeout = 30s;
// Used when --timeout is not given. The limit starts after discovery, so the discovery pass does
// not use it up.
constexpr core::Duration kDefaultRunTimeout = 15min;

// What the command's flags hold.
struct Options {
  std::string profile;
  std::string skill;
  // A file path, or "-" to read the JSON from standard input.
  std::string input;
  // Blank means the folder comes from the deployment's robot_skill_directory.
  std::string skill_catalog;
  std::string python;
  std::string ability_framework;
  // Handed to the runtime as given, so it may be empty; later calls use the id of the started
  // record instead.
  std::string execution_id;
  // Zero or a negative value means no time limit.
  core::Duration timeout = kDefaultRunTimeout;
  std::string events;
  std::string result;
  std::vector<std::string> python_paths;
};

// Binds each flag to a field of a local Options, which Parse then fills. The bindings point into
// that local, so parsing has to finish before it is returned. Whether required values are present
// is checked by the caller.
core::Result<Options> ParseOptions(std::span<const std::string> args, std::ostream& err) {
  Options options;
  flags::FlagSet set("skill run");
  set.SetOutput(&err);
  set.String("profile", "", "RobotDeployment YAML")
      .Bind(&options.profile)
      .Env({"TALVERON_ROBOT_CONFIG", "TALVERON_ROBOT_DEPLOYMENT"});
  set.String("skill", "", "Robot Skill 精确名称和版本，例如 grasp-object@0.2.0").Bind(&options.skill);
  set.String("input", "", "Skill 输入 JSON；使用 - 从 stdin 读取").Bind(&options.input);
  // The variable is taken untrimmed here; a blank value is treated as not given when the skill
  // folder is chosen.
  set.String("skill-catalog", core::env::Get("TALVERON_ROBOT_SKILL_CATALOG_DIR"), "包含各 Skill 目录的本地 Catalog")
      .Bind(&options.skill_catalog);
  set.String("python", EnvDefault("TALVERON_ROBOT_SKILL_PYTHON", "python"), "运行 Robot Skill Worker 的 Python")
      .Bind(&options.python);
  set.String("ability-framework", "", "覆盖 RobotDeployment 中的 AbilityFramework endpoint")
      .Bind(&options.ability_framework);
  set.String("execution-id", "", "可选的本地执行 ID").Bind(&options.execution_id);
  set.Duration("timeout", kDefaultRunTimeout, "执行最长时间；超时后请求安全停止").Bind(&options.timeout);
  set.String("events", "-", "JSONL 事件输出；- 表示 stderr，空字符串表示关闭").Bind(&options.events);
  set.String("result", "-", "最终 JSON 输出；- 表示 stdout").Bind(&options.result);
  set.Strings("python-path", "附加 Worker Python import 路径；可重复")
      .Bind(&options.python_paths)
      .Check([](std::string value) -> core::Result<std::string> {
        // Refuses blank entries such as "" or "  "; an accepted path is kept exactly as typed,
        // spaces included.
        if (core::TrimSpace(value).empty()) return core::Fail("路径不能为空");
        return value;
      });
  auto parsed = set.Parse(args);
  if (!parsed) return core::Fail(parsed.error());
  return options;
}

// Creates or truncates the file at path for writing with mode 0640 after
// making its parent folders (0750).
core::Result<std::unique_ptr<std::ofstream>> CreateOutputFile(const std::string& path, std::string_view folder_failure,
                                                              std::string_view open_failure) {
  const auto parent = std::filesystem::path(path).parent_path();
  // A bare name such as "result.json" has an empty parent, so there is no folder to make.
  if (!parent.empty()) {
    if (auto made = core::MkdirAll(parent, 0750); !made) {
      return core::Fail(core::Error::Wrap(std::string(folder_failure), made.error()));
    }
  }
  // The descriptor is opened only to create or empty the file, because std::ofstream cannot set
  // permission bits. The process umask may narrow 0640, and a file that already exists keeps its
  // mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    // Saved first, since the formatting calls below could change errno.
    const int err = errno;
    return core::Fail(fmt::format("{}: open {}: {}", open_failure, path, core::ErrnoText(err)));
  }
  ::close(fd);
  // Append mode reopens the file just emptied and puts each write at its end.
  auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::app | std::ios::binary);
  if (!*file) return core::Fail(fmt::format("{}: open {}: 无法写入", open_failure, path));
  return file;
}

// The event output: nothing for "", standard error for "-", else a file.
struct EventOutput {
  // When file is set, this points to the stream it owns. The stream lives on the heap, so moving
  // the struct leaves the pointer valid.
  std::ostream* out = nullptr;
  std::unique_ptr<std::ofstream> file;
};

// An empty path returns a null stream, which the event writer accepts and discards lines for. The
// "-" case borrows err without owning it.
core::Result<EventOutput> OpenLocalSkillEvents(const std::string& path, std::ostream& err) {
  EventOutput output;
  if (path.empty()) return output;
  if (path == "-") {
    output.out = &err;
    return output;
  }
  auto file = CreateOutputFile(path, "创建事件输出目录", "打开事件输出");
  if (!file) return core::Fail(file.error());
  output.file = std::move(*file);
  output.out = output.file.get();
  return output;
}

// Words the refusal in ReadJSONObject, which handles null and objects itself, so they need no name
// here.
std::string TypeName(const core::Json& value) {
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  return "value";
}

// The skill's agent requests cannot be answered here: each is written as an
// "agent.requested" event line and then fails with a message that names it.
runtime::AgentRequestReporter LocalAgentReporter(LocalSkillEventWriter& events) {
  // The writer is captured by reference and must outlive the returned function.
  return [&events](const records::AgentRequest& request) -> core::Status {
    // A temporary record that only supplies the id, skill and status keys of the event line; it is
    // not stored.
    records::SkillExecution execution;
    execution.id = request.execution_id;
    execution.skill_name = request.skill_name;
    execution.status = records::kSkillWaitingAgent;
    events.Report(execution, "agent.requested",
                  core::Json{{"decision_key", request.decision_key},
                             {"stage", request.stage},
                             {"reason", request.reason},
                             {"context", request.context},
                             {"response_model", request.response_model},
                             {"response_schema", request.response_schema}});
    return core::Fail(fmt::format("本地 Skill 调试不装配 Agent；{}/{} 请求决策 {}: {}", request.skill_name,
                                  request.stage, request.decision_key, request.reason));
  };
}

// Runs the execution to its end (or stops it safely) and writes the result.
core::Status RunExecution(const Options& options, const robotdeploy::RobotDeployment& deployment,
                          const std::string& name, const std::string& version, const core::Json& input,
                          const std::string& skill_folder, const Streams& io, const core::Clock& clock,
                          ticker::WaitClock& wait_clock) {
  auto catalog = skills::ScanSkillCatalog(skill_folder);
  if (!catalog) return core::Fail(core::Error::Wrap("读取 Robot Skill Catalog", catalog.error()));
  // Only the success of the lookup matters here: an unknown name or version fails before the
  // framework is contacted or the event file is emptied.
  if (auto resolved = (*catalog)->Resolve(name, version); !resolved) return core::Fail(resolved.error());

  // Uses the endpoint after any --ability-framework override, and serves both discovery and the
  // action runner.
  ability::AbilityFrameworkClient client(deployment.ability_framework.endpoint);
  bindings::Catalog bindings;
  {
    discovery::AbilityFrameworkDiscovery discovery(client, bindings, std::nullopt, deployment);
    // Based on the background context, so the pass is bounded by its own 10 s and not by
    // --timeout.
    auto [pass_ctx, end_pass] = core::Context::WithTimeout(core::Context::Background(), kDiscoveryTimeout);
    auto pass = discovery.Refresh(pass_ctx);
    end_pass();
    if (!pass) return core::Fail(core::Error::Wrap("刷新 AbilityFramework 目录", pass.error()));
  }

  // Opened after the catalog and discovery checks, so a failure there leaves an earlier event file
  // untouched.
  auto events_output = OpenLocalSkillEvents(options.events, io.err);
  if (!events_output) return core::Fail(events_output.error());
  LocalSkillEventWriter events(events_output->out, clock);

  runtime::RemoteAgentGateway gateway;
  gateway.SetReporter(LocalAgentReporter(events));
  store::MemoryActionJournal journal;
  store::MemorySkillExecutionStore executions;
  robotslots::RobotSlots slots;
  actions::Runner runner(bindings, client, slots, &journal, clock);

  worker::WorkerSupervisor supervisor(wait_clock);
  supervisor.python_executable = options.python;
  supervisor.python_paths = options.python_paths;
  // The callback knows the skill's name but no execution id, so the id in these log lines keeps
  // the record's default.
  supervisor.on_stderr_line = [&events, name](const std::string& line) {
    records::SkillExecution execution;
    execution.skill_name = name;
    events.Log(execution, "warn", "Robot Skill Worker stderr", core::Json{{"line", line}});
  };

  auto notify = ports::stop::NotifyContext(core::Context::Background());
  if (!notify) return core::Fail(notify.error());
  // Calls stop on each way out of the function, including the early returns below.
  struct StopNotify {
    ports::stop::StopFunc& stop;
    ~StopNotify() { stop(); }
  } stop_notify{notify->stop};
  core::Context run_ctx = notify->ctx;
  // Stays a no-op when there is no time limit, so the guard below can call it unconditionally.
  core::CancelFunc end_run = [] {};
  if (options.timeout > core::Duration::zero()) {
    // Derived from the stop context, so either a stop request or the expired limit ends the wait.
    std::tie(run_ctx, end_run) = core::Context::WithTimeout(notify->ctx, options.timeout);
  }
  struct EndRun {
    core::CancelFunc& end;
    ~EndRun() { end(); }
  } end_run_on_return{end_run};

  // Declared last among the objects it refers to, so it is destroyed first, while the runner,
  // stores, supervisor and catalog still exist.
  runtime::SkillRuntime skill_runtime(runtime::SkillRuntimeDeps{
      .skills = **catalog,
      .abilities = bindings,
      .runner = runner,
      .journal = journal,
      .store = executions,
      .supervisor = supervisor,
      .agent = &gateway,
      .observations = nullptr,
      .clock = clock,
      .wait_clock = wait_clock,
      .stop_timeout = runtime::StopBudget(deployment.pilot.worker_timeout_seconds),
  });
  // Set before Start so that events from the start of the execution reach the writer.
  skill_runtime.SetEventSink(&events);

  runtime::SkillStartRequest request;
  request.execution_id = options.execution_id;
  request.robot_id = deployment.robot.id;
  request.skill_name = name;
  request.version = version;
  request.input = input;
  auto started = skill_runtime.Start(run_ctx, request);
  if (!started) return core::Fail(started.error());

  // Begins as the started record, so there is something to write even if no later step yields a
  // newer one.
  records::SkillExecution final_record = *started;
  std::optional<core::Error> failure;
  auto waited = skill_runtime.Wait(run_ctx, started->id);
  if (waited) {
    final_record = std::move(*waited);
  } else {
    const core::Error wait_error = waited.error();
    // A wait error may carry the latest record; it replaces the started one until the stop gives a
    // newer one.
    if (const auto* last = wait_error.As<records::SkillExecution>()) final_record = *last;
    // run_ctx may already be cancelled or past its limit, which would leave the stop no time,
    // hence a new context limited to 30 s.
    auto [stop_ctx, end_stop] = core::Context::WithTimeout(core::Context::Background(), kStopTimeout);
    auto stopped = skill_runtime.Stop(stop_ctx, started->id, "local_debug", wait_error.Message(), "safe");
    end_stop();
    if (stopped) {
      final_record = std::move(*stopped);
      // A successful stop does not make the run a success: the command still returns the reason
      // the wait ended.
      failure = wait_error;
    } else {
      if (const auto* record = stopped.error().As<records::SkillExecution>()) final_record = *record;
      // Keeps both causes, so the stop error does not hide why the stop was needed.
      failure = core::Error::Join({wait_error, core::Error::Wrap("安全停止失败", stopped.error())});
    }
  }

  // Comes before the failure checks so that failed and stopped runs also leave a result document.
  // If writing fails, that error is the one returned.
  if (auto written = WriteLocalSkillResult(options.result, final_record, io.out); !written) {
    return core::Fail(written.error());
  }
  if (failure) return core::Fail(*failure);
  // A wait that ends normally may still deliver another final status, which is reported as a
  // failure.
  if (final_record.status != records::kSkillCompleted) {
    return core::Fail(fmt::format("Skill 终态为 {}", final_record.status));
  }
  return core::Ok();
}

}  // namespace

std::string EnvDefault(std::string_view name, std::string_view fallback) {
  std::string value = core::Trimmed(core::env::Get(name));
  return value.empty() ? std::string(fallback) : value;
}

core::Result<std::pair<std::string, std::string>> SplitSkillReference(std::string_view text) {
  const std::string_view trimmed = core::TrimSpace(text);
  const size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == trimmed.size()) {
    return core::Fail("--skill 必须使用 name@version，例如 grasp-object@0.2.0");
  }
  return std::pair{std::string(trimmed.substr(0, at)), std::string(trimmed.substr(at + 1))};
}

core::Result<core::Json> ReadJSONObject(const std::string& path, std::istream& in) {
  std::string data;
  if (path == "-") {
    // One byte beyond the limit tells full from too long: 4194304 bytes pass, while a count of
    // 4194305 is refused.
    data.resize(kMaxStdinBytes + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // Input shorter than the buffer sets eof and fail as a matter of course, so only bad counts as
    // a read error.
    if (in.bad()) return core::Fail("读取标准输入失败");
    data.resize(static_cast<size_t>(in.gcount()));
    if (data.size() > kMaxStdinBytes) return core::Fail("输入超过 4 MiB");
  } else {
    auto read = core::ReadFile(path);
    if (!read) return core::Fail(read.error());
    data = std::move(*read);
  }
  auto parsed = core::Parse(data);
  if (!parsed) return core::Fail(parsed.error());
  if (parsed->is_null()) return core::Fail("输入必须是 JSON object");
  if (!parsed->is_object())
    return core::Fail(fmt::format("解析 JSON 失败: 输入是 JSON {}，不是 object", TypeName(*parsed)));
  return parsed;
}

// A result, error or stop_outcome that is not an object is replaced by an empty Json value, so the
// set of keys is the same for each execution.
std::string LocalSkillResultDocument(const records::SkillExecution& execution) {
  const core::Json document{
      {"execution_id", execution.id},
      {"robot_id", execution.robot_id},
      {"skill_name", execution.skill_name},
      {"skill_version", execution.skill_version},
      {"status", execution.status},
      {"result", execution.result.is_object() ? execution.result : core::Json()},
      {"error", execution.error.is_object() ? execution.error : core::Json()},
      {"stop_outcome", execution.stop_outcome.is_object() ? execution.stop_outcome : core::Json()},
      {"created_at", execution.created_at.FormatRFC3339Nano()},
      {"updated_at", execution.updated_at.FormatRFC3339Nano()}};
  return core::MarshalIndent(core::SortKeys(document)) + "\n";
}

core::Status WriteLocalSkillResult(const std::string& path, const records::SkillExecution& execution,
                                   std::ostream& out) {
  const std::string document = LocalSkillResultDocument(execution);
  if (path == "-") {
    out << document;
    // Flushing before the check brings out errors that buffering would otherwise hold back.
    out.flush();
    if (!out) return core::Fail("写入结果输出失败");
    return core::Ok();
  }
  auto file = CreateOutputFile(path, "创建结果输出目录", "打开结果输出");
  if (!file) return core::Fail(file.error());
  **file << document;
  (*file)->close();
  // Checked after close, because the last buffered bytes are written there and a failure shows in
  // the stream state.
  if (!**file) return core::Fail(fmt::format("写入结果输出 {} 失败", path));
  return core::Ok();
}

core::Status RunLocalSkillCommand(std::span<const std::string> args, const Streams& io, const core::Clock& clock,
                                  ticker::WaitClock& wait_clock) {
  // Only "run" is accepted as the first word; the rest are parsed as flags.
  if (args.empty() || args[0] != "run") return core::Fail(std::string(kUsage));
  auto options = ParseOptions(args.subspan(1), io.err);
  if (!options) return core::Fail(options.error());

  if (core::TrimSpace(options->profile).empty() || core::TrimSpace(options->skill).empty() ||
      core::TrimSpace(options->input).empty()) {
    return core::Fail("--profile、--skill 和 --input 必填");
  }
  auto reference = SplitSkillReference(options->skill);
  if (!reference) return core::Fail(reference.error());
  // These names refer into reference, which lives until the run returns.
  const auto& [name, version] = *reference;

  auto input = ReadJSONObject(options->input, io.in);
  if (!input) return core::Fail(core::Error::Wrap("读取 Skill 输入", input.error()));

  auto deployment = robotdeploy::LoadRobotDeploymentLeniently(options->profile);
  if (!deployment) return core::Fail(deployment.error());
  if (!core::TrimSpace(options->ability_framework).empty()) {
    // Trailing slashes are dropped, so "host//" becomes "host". An override of "/" alone becomes
    // empty and is refused by the next check.
    std::string endpoint = options->ability_framework;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    deployment->ability_framework.endpoint = endpoint;
  }
  // Checked after the override, so the flag can supply an endpoint the deployment leaves blank.
  if (core::TrimSpace(deployment->ability_framework.endpoint).empty()) {
    return core::Fail("RobotDeployment 缺少 ability_framework.endpoint");
  }

  std::string skill_folder;
  if (!core::TrimSpace(options->skill_catalog).empty()) {
    // The flag's folder is used as it is, whereas a deployment directory such as "/skills" becomes
    // "/skills/active".
    skill_folder = options->skill_catalog;
  } else if (!deployment->pilot.robot_skill_directory.empty()) {
    skill_folder = (std::filesystem::path(deployment->pilot.robot_skill_directory) / "active").string();
  } else {
    return core::Fail("RobotDeployment 未配置 pilot.robot_skill_directory；开发态请传 --skill-catalog");
  }
  return RunExecution(*options, *deployment, name, version, *input, skill_folder, io, clock, wait_clock);
}

}  // namespace talveron::pilot::localrun
