// Middleware links of an agent.
//
// An agent holds an ordered list of links. Before each model call every
// link's BeforeModel runs in list order, each seeing the state the previous
// one left; the messages it leaves become the run's history. Around each
// tool call the links' wrappers nest so that the first link is outermost: a
// call passes the links in list order on its way in and its result passes
// them in reverse order on its way out. Links may also add tools.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/framework/tool.h"
#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/tool_info.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

// What the next model call gets.
struct ModelState {
  std::vector<kernel::Message> messages;  // the history; kept for the rest of the run
  std::vector<kernel::ToolInfo> tools;    // the tools offered on this call only
};

// The tool call a wrapper is made for.
struct ToolCallInfo {
  std::string name;     // the model-side tool name
  std::string call_id;  // the model's identifier of the call
};

// Every hook passes its input through unless a link overrides it. Links
// are shared by all runs of an agent and must be safe for concurrent use.
class Middleware {
 public:
  virtual ~Middleware() = default;

  // Tools the link adds to the agent; collected once, when the agent is
  // built.
  virtual std::vector<std::shared_ptr<Tool>> Tools() const { return {}; }

  // Before each model call. May replace ctx (for the call and the links
  // after it) and rewrite the state. An error fails the run.
  virtual core::Status BeforeModel(core::Context& ctx, ModelState& state) {
    (void)ctx;
    (void)state;
    return core::Ok();
  }

  // Around each tool call: the endpoint to run in place of next.
  virtual ToolEndpoint WrapToolCall(const ToolCallInfo& call, ToolEndpoint next) {
    (void)call;
    return next;
  }
};

}  // namespace talveron::agent::framework
