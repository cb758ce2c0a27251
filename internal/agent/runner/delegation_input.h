// The delegation input link of a sub-agent (link 2 of middleware_stack.h).
//
// Before every model call: when the last message is a user message with
// text content (and no parts) that parses as delegation arguments
// ({"task", "artifact_refs"}), it is replaced, in a copy of the history, by
// the task text alone; with references, by a multi-part message: the task as
// a text part, then each referenced artifact as an image part (its bytes in
// standard Base64 and its media type), in order. Other histories pass
// unchanged (a sub-agent given a plain task). Fails the run with:
//   a task of blanks                "SubAgent 委派任务不能为空"
//   references without a store      "SubAgent 收到 ArtifactRef，但未配置 Artifact Store"
//   an artifact that cannot be read "读取委派 Artifact \"<id>\" 失败: <cause>"
//   an artifact that is no image    "委派 Artifact \"<id>\" 不是图片，当前只支持多模态图片转发"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/framework/middleware.h"

namespace talveron::store {
class Artifacts;
}

namespace talveron::agent::runner {

// The arguments of a delegation call.
struct DelegationArgs {
  std::string task;
  std::vector<std::string> artifact_refs;  // left out of the JSON when empty
};

// Parses delegation arguments: a JSON object whose "task" is text and whose
// "artifact_refs" is a list of texts (both may be absent or null).
std::optional<DelegationArgs> ParseDelegationArgs(std::string_view text, std::string* error = nullptr);
// {"task":…} or {"task":…,"artifact_refs":[…]}.
std::string DelegationArgsJSON(const DelegationArgs& args);

// artifacts may be null (references are then refused); not owned.
std::shared_ptr<framework::Middleware> NewDelegationInputMiddleware(store::Artifacts* artifacts);

}  // namespace talveron::agent::runner
