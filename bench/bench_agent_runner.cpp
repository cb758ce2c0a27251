// The agent loop's own cost and the run event stream's throughput, on the
// scripted model (no model time, no database).
//
//   BM_RunnerToolTurn     one run through the kernel Runner: a model call
//                         that asks for the echo tool, the tool, a model
//                         call that answers, every event read; items are
//                         model calls
//   BM_AgentLoopInline    the same run of the framework agent on the calling
//                         thread (no producer task, no queue): the loop's
//                         own cost
//   BM_EventStream        one run whose answer streams 1000 fragments;
//                         items are run events read by the caller
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/agent/framework/agent.h"
#include "internal/agent/framework/tool.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/runner/build_agent.h"
#include "pkg/core/env.h"

namespace {

using namespace talveron;
using agent::kernel::MockChatModel;

class EchoTool final : public agent::framework::Tool {
 public:
  agent::kernel::ToolInfo Info(const core::Context&) const override { return {"echo", "echo", "{}"}; }
  core::Result<std::string> InvokableRun(const core::Context&, std::string_view args) override {
    return "echo:" + std::string(args);
  }
};

// A model that asks for echo when the latest message is the user's and
// answers once the tool result is there, for as many runs as asked.
std::shared_ptr<MockChatModel> ToolThenAnswerModel() {
  (void)core::env::Set(
      agent::kernel::kMockScriptEnv,
      R"({"scripts":[{"match":"echo:","replies":[{"content":"final answer"}]},)"
      R"({"match":"hello","replies":[{"tool_calls":[{"id":"c1","name":"echo","arguments":"{}"}]}]}]})");
  auto model = agent::kernel::NewMockChatModel();
  (void)core::env::Unset(agent::kernel::kMockScriptEnv);
  return model;
}

void BM_RunnerToolTurn(benchmark::State& state) {
  agent::runner::AgentConfig config;
  config.model = ToolThenAnswerModel();
  config.tools = {std::make_shared<EchoTool>()};
  auto runner = *agent::runner::BuildAgent(core::Context::Background(), config);
  const auto ctx = core::Context::Background();
  int64_t events = 0;
  for (auto _ : state) {
    auto stream = runner->Run(ctx, {}, "hello");
    while (auto event = stream->Next()) {
      benchmark::DoNotOptimize(event->kind);
      ++events;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["events_per_run"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RunnerToolTurn)->UseRealTime();

void BM_AgentLoopInline(benchmark::State& state) {
  agent::framework::AgentConfig config;
  config.name = "bench";
  config.model = ToolThenAnswerModel();
  config.tools = {std::make_shared<EchoTool>()};
  auto agent = *agent::framework::NewAgent(config);
  const auto ctx = core::Context::Background();
  const agent::framework::EventSink sink = [](agent::framework::AgentEvent event) {
    if (event.output && event.output->stream) (void)agent::kernel::ReadAll(*event.output->stream);
    return true;
  };
  for (auto _ : state) {
    auto out = agent->Run(ctx, {agent::kernel::UserMessage("hello")}, true, sink);
    benchmark::DoNotOptimize(out.final_text);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AgentLoopInline)->UseRealTime();

void BM_EventStream(benchmark::State& state) {
  auto model = std::make_shared<MockChatModel>();
  model->SetStreamResponse(std::vector<std::string>(1000, "token "));
  agent::runner::AgentConfig config;
  config.model = model;
  auto runner = *agent::runner::BuildAgent(core::Context::Background(), config);
  const auto ctx = core::Context::Background();
  int64_t events = 0;
  for (auto _ : state) {
    auto stream = runner->Run(ctx, {}, "hello");
    while (auto event = stream->Next()) {
      benchmark::DoNotOptimize(event->kind);
      ++events;
    }
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_EventStream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
