// agent-probe: runs one agent on the scripted model with the test tools
// echo, sleep, fail and interrupt (probe_tools.h), and prints each run event
// as one JSON line on standard output, its fields in snake case:
//   {"kind", "text", "tool_name", "call_id", "arguments", "agent_id",
//    "task", "turns", "usage": {...}, "interrupts": [{"id", "info"}],
//    "err": text or null}
//
//   agent-probe [--db FILE [--run-id ID] [--then approve|reject]]
//               [--script JSON] [--model-delay D] [--max-turns N]
//               [registry tool and gate flags] [endpoint flags] [MCP flags]
//               [team flags] [--workspace DIR] [--skills DIR] [MESSAGE]
//   agent-probe --db FILE --resume RUN (--approve | --reject)
//
// With --db the database is opened and migrated, a run session is made for
// the run (its identifier goes to standard error) and an interrupted run is
// saved in it; the run leaves its trace (spans and metering, identifier on
// standard error) there; --resume continues such a run in a new process,
// answering every pending interrupt with true (--approve) or false (--reject).
// The registry tools, tool search, the approval gate and the execution
// scope have flags of their own (probe_gate.h); a resume needs the same
// flags as the run it continues. The endpoint flags (probe_endpoint.h) put
// a model driver in place of the scripted model; its API key comes from the
// environment. The MCP flags (probe_mcp.h) offer the tools of MCP servers.
// --workspace offers DIR read-only under "/workspace" through ls,
// read_file, glob and grep; --skills offers the skills below DIR through
// the tool "skill".
// The team flags (probe_team.h) give the agent the delegation tools of an
// agent team. --then answers every interrupt of a stopped run alike and
// resumes it in the same process (so the Runner still knows the pending
// delegation calls), printing the events of both streams.
// SIGINT, SIGTERM or the process's stop event cancel the run. Exit status: 0
// when the stream ended with done or interrupted, 1 after an error, 2 for a
// usage error.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "internal/agent/framework/checkpoint.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/runner/build_agent.h"
#include "internal/agent/runner/store_areas_testing.h"
#include "internal/ports/stop/stop.h"
#include "internal/skill/store.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"
#include "pkg/core/clock.h"
#include "pkg/core/env.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/httpstream/global_init.h"
#include "pkg/log/log.h"
#include "testing/agent-probe/probe_endpoint.h"
#include "testing/agent-probe/probe_gate.h"
#include "testing/agent-probe/probe_mcp.h"
#include "testing/agent-probe/probe_team.h"
#include "testing/agent-probe/probe_tools.h"

namespace talveron::agent_probe {
namespace {

using agent::kernel::ChatModel;
using agent::runner::Event;

struct Options {
  std::string db;
  std::string run_id;
  std::string script;
  std::string model_delay;
  int max_turns = 0;
  std::string resume;
  std::string then;
  bool approve = false;
  bool reject = false;
  std::string workspace;
  std::string skills;
  std::string message = "hello";
  GateOptions gate;
  EndpointFlags endpoint;
  MCPOptions mcp;
  TeamOptions team;
};

// Waits before every call of the model it wraps, ending early (with the
// context's error) when the run ends.
class DelayedModel final : public ChatModel {
 public:
  DelayedModel(std::shared_ptr<ChatModel> inner, core::Duration delay) : inner_(std::move(inner)), delay_(delay) {}

  core::Result<agent::kernel::Message> Generate(const core::Context& ctx,
                                                const std::vector<agent::kernel::Message>& messages,
                                                const agent::kernel::CallOptions& options) override {
    if (!ctx.SleepFor(delay_)) return core::Fail(*ctx.Err());
    return inner_->Generate(ctx, messages, options);
  }
  core::Result<agent::kernel::StreamReader<agent::kernel::Message>> Stream(
      const core::Context& ctx, const std::vector<agent::kernel::Message>& messages,
      const agent::kernel::CallOptions& options) override {
    if (!ctx.SleepFor(delay_)) return core::Fail(*ctx.Err());
    return inner_->Stream(ctx, messages, options);
  }
  std::string GetType() const override { return inner_->GetType(); }
  bool IsCallbacksEnabled() const override { return inner_->IsCallbacksEnabled(); }

 private:
  std::shared_ptr<ChatModel> inner_;
  core::Duration delay_;
};

// Log lines go to standard error: standard output carries the events.
class StderrWriter final : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::cerr << line;
    std::cerr.flush();
  }
};

// The model of the probe's agent: the endpoint's when --model-component is
// given, else the scripted model (its script from --script, else
// TALVERON_MOCK_SCRIPT); delayed by --model-delay.
core::Result<std::shared_ptr<ChatModel>> BuildModel(const core::Context& ctx, const Options& options) {
  if (!options.script.empty()) {
    if (auto s = core::env::Set(agent::kernel::kMockScriptEnv, options.script); !s) return core::Fail(s.error());
  }
  std::shared_ptr<ChatModel> model;
  if (!options.endpoint.component.empty()) {
    auto built = BuildEndpointModel(ctx, options.endpoint);
    if (!built) return core::Fail(built.error());
    model = std::move(*built);
  } else {
    model = agent::kernel::NewMockChatModel();
  }
  if (!options.model_delay.empty()) {
    auto delay = core::ParseDuration(options.model_delay);
    if (!delay) return core::Fail(core::Error::Wrap("--model-delay", delay.error()));
    model = std::make_shared<DelayedModel>(std::move(model), *delay);
  }
  return model;
}

std::string EventLine(const Event& event) {
  core::Json interrupts = core::Json::array();
  for (const auto& point : event.interrupts) {
    auto info = agent::framework::EncodeInfo(point.info);
    interrupts.push_back(
        core::Json{{"id", point.id}, {"info", info ? (*info).value("value", core::Json()) : core::Json()}});
  }
  core::Json line = core::Json::object();
  line["kind"] = static_cast<int>(event.kind);
  line["text"] = event.text;
  line["tool_name"] = event.tool_name;
  line["call_id"] = event.call_id;
  line["arguments"] = event.arguments;
  line["agent_id"] = event.agent_id;
  line["task"] = event.task;
  line["turns"] = event.turns;
  line["usage"] = core::Json{{"prompt_tokens", event.usage.prompt_tokens},
                             {"completion_tokens", event.usage.completion_tokens},
                             {"total_tokens", event.usage.total_tokens}};
  line["interrupts"] = std::move(interrupts);
  line["err"] = event.err ? core::Json(event.err->Message()) : core::Json();
  return core::Marshal(line);
}

int Fail(const std::string& message) {
  std::cerr << "agent-probe: " << message << "\n";
  return 1;
}

// Every pending interrupt of the run answered alike; none when the
// checkpoint cannot be read (Resume then reports why).
agent::framework::ResumeData Answers(store::Store& db, const std::string& run, bool approve) {
  agent::framework::ResumeData data;
  auto bytes = store::Runs(db).GetRunCheckpoint(run);
  if (!bytes || !*bytes) return data;
  auto state = agent::framework::DecodeCheckpoint(**bytes);
  if (!state) return data;
  for (const auto& point : state->RootPoints()) data[point.id] = approve;
  return data;
}

int Run(const Options& options) {
  if (!options.resume.empty() && options.db.empty()) return Fail("--resume 需要 --db");
  if (!options.resume.empty() && options.approve == options.reject)
    return Fail("--resume 需要 --approve 或 --reject 之一");
  if (!options.then.empty() && options.db.empty()) return Fail("--then 需要 --db");

  auto notify = ports::stop::NotifyContext(core::Context::Background());
  if (!notify) return Fail(notify.error().Message());
  struct StopOnExit {
    ports::stop::StopFunc stop;
    ~StopOnExit() { stop(); }
  } stop_on_exit{notify->stop};
  const core::Context ctx = WithProbeScope(notify->ctx, options.gate);

  auto logger = std::make_shared<log::Logger>(log::Logger::New(log::Level::kWarn, std::make_shared<StderrWriter>()));
  std::unique_ptr<store::Store> db;
  std::unique_ptr<agent::runner::TestStoreAreas> areas;  // the areas the agent records to, over db
  if (!options.db.empty()) {
    auto opened = store::Store::Open("sqlite", options.db, *logger, core::SystemClock());
    if (!opened) return Fail(opened.error().Message());
    db = std::move(*opened);
    if (auto s = db->Migrate(); !s) return Fail(s.error().Message());
    areas = std::make_unique<agent::runner::TestStoreAreas>(*db);
  }

  auto model = BuildModel(ctx, options);
  if (!model) return Fail(model.error().Message());
  agent::runner::AgentConfig config;
  config.name = "agent-probe";
  config.model = std::move(*model);
  config.model_name = options.endpoint.component.empty() ? "mock" : options.endpoint.model;
  config.tools = ProbeTools();
  config.max_turns = options.max_turns;
  config.purpose = "chat";
  if (auto s = ApplyGateOptions(options.gate, config); !s) return Fail(s.error().Message());
  std::unique_ptr<ProbeMCP> mcp;
  if (!options.mcp.servers.empty()) {
    auto applied = ProbeMCP::Apply(ctx, options.mcp, config);
    if (!applied) return Fail(applied.error().Message());
    mcp = std::move(*applied);
  }
  config.workspace_root = options.workspace;
  if (!options.skills.empty()) {
    auto skills = skill::NewStore(options.skills, *logger, {});
    if (!skills) return Fail(skills.error().Message());
    config.skill_store = std::move(*skills);
  }
  if (db) {
    config.store = areas->Areas();
    config.logger = logger;
  }
  auto new_model = [&]() { return BuildModel(ctx, options); };
  if (auto s = ApplyTeamOptions(ctx, options.team, new_model, config); !s) return Fail(s.error().Message());
  auto runner = agent::runner::BuildAgent(ctx, config);
  if (!runner) return Fail(runner.error().Message());

  core::Result<agent::runner::EventStream> stream = core::Fail("not started");
  std::string run_id = options.run_id;
  if (!options.resume.empty()) {
    stream = (*runner)->Resume(ctx, options.resume, Answers(*db, options.resume, options.approve));
  } else {
    if (db) {
      if (run_id.empty()) run_id = core::NewID("run-");
      store::RunSession run;
      run.id = run_id;
      run.status = std::string(store::kRunRunning);
      run.agent_name = config.name;
      if (auto s = store::Runs(*db).CreateRunSession(run); !s) return Fail(s.error().Message());
      std::cerr << "agent-probe: run " << run_id << "\n";
    }
    stream = (*runner)->RunWithCheckpoint(ctx, {}, options.message, run_id);
  }
  if (!stream) return Fail(stream.error().Message());
  if (db) std::cerr << "agent-probe: trace " << stream->TraceID() << "\n";

  std::optional<agent::runner::EventKind> last;
  agent::framework::ResumeData answers;
  while (auto event = stream->Next()) {
    std::cout << EventLine(*event) << std::endl;
    last = event->kind;
    for (const auto& point : event->interrupts) answers[point.id] = options.then == "approve";
  }
  if (last == agent::runner::EventKind::kInterrupted && !options.then.empty()) {
    stream = (*runner)->Resume(ctx, run_id, std::move(answers));
    if (!stream) return Fail(stream.error().Message());
    while (auto event = stream->Next()) {
      std::cout << EventLine(*event) << std::endl;
      last = event->kind;
    }
  }
  return last == agent::runner::EventKind::kDone || last == agent::runner::EventKind::kInterrupted ? 0 : 1;
}

}  // namespace
}  // namespace talveron::agent_probe

int main(int argc, char** argv) {
  talveron::agent_probe::Options options;
  CLI::App app{"agent-probe: one agent on the scripted model; one JSON line per run event"};
  app.add_option("--db", options.db, "database file for run sessions and checkpoints");
  app.add_option("--run-id", options.run_id, "run session identifier (with --db; default a new one)");
  app.add_option("--script", options.script, "model script (as TALVERON_MOCK_SCRIPT)");
  app.add_option("--model-delay", options.model_delay, "wait before every model call, e.g. 30s");
  app.add_option("--max-turns", options.max_turns, "most model calls of the run");
  app.add_option("--resume", options.resume, "resume this interrupted run (with --db)");
  auto* approve = app.add_flag("--approve", options.approve, "answer every pending interrupt with true");
  app.add_flag("--reject", options.reject, "answer every pending interrupt with false")->excludes(approve);
  talveron::agent_probe::AddGateFlags(app, options.gate);
  talveron::agent_probe::AddEndpointFlags(app, options.endpoint);
  talveron::agent_probe::AddMCPFlags(app, options.mcp);
  app.add_option("--workspace", options.workspace, "project workspace folder offered under /workspace");
  app.add_option("--skills", options.skills, "skills folder offered through the tool skill");
  talveron::agent_probe::AddTeamFlags(app, options.team);
  app.add_option("--then", options.then, "resume a stopped run in this process: approve or reject (with --db)")
      ->check(CLI::IsMember({"approve", "reject"}));
  app.add_option("message", options.message, "the user message");
  CLI11_PARSE(app, argc, argv);
  // Before any thread starts (libcurl's global start is not thread-safe).
  if (auto curl = talveron::httpstream::GlobalInit(); !curl) {
    std::cerr << curl.error().Message() << std::endl;
    return 1;
  }
  return talveron::agent_probe::Run(options);
}
