// The chat-model agent: the tool loop.
//
// One run: before each model call the middleware links rewrite the state
// (middleware.h); the model answers (streamed or whole) and the answer is
// reported; when it asks for tools, each call runs through the links'
// wrappers, in the order the model gave them, and its result is reported
// and added to the history; then the model is called again. The run ends
// - with the model's answer when it asks for no tool,
// - with a tool's result when the model called a return-directly tool,
// - with an error: a failing model or link, a tool error other than an
//   interrupt, the context ending, or a model call beyond the iteration
//   limit ("已达到迭代上限 <n>（最多 <n> 次模型调用），运行终止"),
// - stopped at interrupts (interrupt.h) once every call of the turn ran.
// A call of a tool the agent lacks gets the result "工具 <name> 不存在" and
// the run goes on.
//
// Callback handlers in the context (kernel callbacks.h) are notified of the
// agent step (component "Agent"), every model call ("ChatModel"; the agent
// reports for models that do not report themselves) and every tool call
// ("Tool").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/framework/agent_event.h"
#include "internal/agent/framework/checkpoint.h"
#include "internal/agent/framework/interrupt.h"
#include "internal/agent/framework/middleware.h"
#include "internal/agent/framework/tool.h"
#include "internal/agent/kernel/chat_model.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

struct AgentConfig {
  std::string name;  // required
  std::string description;
  std::shared_ptr<kernel::ChatModel> model;  // required
  std::vector<std::shared_ptr<Tool>> tools;
  // Model-side names of the tools whose result ends the run.
  std::set<std::string> return_directly;
  // Pass the events of agents run inside this agent's tools (agent_tool.h)
  // into this agent's events, marked with their names.
  bool emit_internal_events = false;
  int max_iterations = 20;  // most model calls of one run; above zero
  std::vector<std::shared_ptr<Middleware>> middlewares;
};

// Hands one event on; false once nobody reads any more (the run then
// stops).
using EventSink = std::function<bool(AgentEvent)>;

// How a run ended.
struct RunOutcome {
  enum class Kind { kDone, kInterrupted, kFailed };
  Kind kind = Kind::kDone;
  std::string final_text;           // kDone: the answer, or the return-directly tool's result
  std::shared_ptr<RunState> state;  // kInterrupted: what Resume continues from
  std::optional<core::Error> err;   // kFailed
};

class Agent {
 public:
  const std::string& Name() const { return config_.name; }
  const std::string& Description() const { return config_.description; }
  int MaxIterations() const { return config_.max_iterations; }
  const std::set<std::string>& ReturnDirectly() const { return config_.return_directly; }
  bool EmitsInternalEvents() const { return config_.emit_internal_events; }
  // The tool infos offered to the model before the links rewrite them.
  const std::vector<kernel::ToolInfo>& ToolInfos() const { return infos_; }

  // Runs over the input messages on the calling thread, handing each event
  // to sink. Errors are returned in the outcome, not as events.
  RunOutcome Run(const core::Context& ctx, std::vector<kernel::Message> input, bool streaming,
                 const EventSink& sink) const;
  // Continues a stopped run: every interrupted call runs again (ToolResumeOf
  // tells it about data), the finished ones keep their results.
  RunOutcome Resume(const core::Context& ctx, RunState state, std::shared_ptr<const ResumeData> data, bool streaming,
                    const EventSink& sink) const;

 private:
  friend core::Result<std::shared_ptr<Agent>> NewAgent(AgentConfig config);
  class Loop;

  explicit Agent(AgentConfig config) : config_(std::move(config)) {}

  AgentConfig config_;
  std::map<std::string, std::shared_ptr<Tool>> tools_;  // by model-side name
  std::vector<kernel::ToolInfo> infos_;
};

// Fails without a name ("Agent 名称不能为空"), without a model ("Agent 缺少
// ChatModel"), with an iteration limit below 1 ("Agent 的迭代上限必须大于
// 0"), or with two tools of one model-side name ("Agent 的工具名重复: <name>").
core::Result<std::shared_ptr<Agent>> NewAgent(AgentConfig config);

}  // namespace talveron::agent::framework
