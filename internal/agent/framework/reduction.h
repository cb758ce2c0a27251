// The tool-result reduction link: keeps large tool results out of the
// model's context while keeping them readable.
//
// Two mechanisms, both offloading the full text through a backend under a
// path the configuration generates, so that the model can read it back with
// the reading tool the notices name:
//   - truncation (around each tool call): a result longer than
//     max_length_for_trunc bytes is offloaded and replaced by its first
//     max_length_for_trunc bytes (cut at a character boundary) followed by
//     TruncationNotice;
//   - clearing (before each model call): while the history's token estimate
//     (token_estimate.h) exceeds clear_threshold_tokens, the oldest tool
//     result written before the last assistant message that is longer than
//     kMinClearBytes and not cleared yet is offloaded and replaced by
//     ClearingNotice. The results of the latest turn are never cleared.
// The backend's Write always comes before the replacement. When a path
// cannot be made or the backend fails, the result stays whole, on_failure
// is told, and the run goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/framework/middleware.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

// The clearing threshold when the configuration leaves it at zero.
inline constexpr int64_t kDefaultClearThresholdTokens = 80000;
// Tool results up to this size are never cleared: their notice would save
// next to nothing.
inline constexpr std::size_t kMinClearBytes = 256;

// One offload: where it goes and the full text.
struct OffloadRequest {
  std::string path;
  std::string content;
};

// Where offloaded results are written. Called from many runs at once.
class OffloadBackend {
 public:
  virtual ~OffloadBackend() = default;
  virtual core::Status Write(const core::Context& ctx, const OffloadRequest& request) = 0;
};

// The tool call whose result is offloaded.
struct OffloadDetail {
  std::string tool_name;  // the model-side name
  std::string call_id;
};

using OffloadPathGenerator = std::function<core::Result<std::string>(const core::Context&, const OffloadDetail&)>;

// An offload that did not happen; path is empty when none could be made.
struct OffloadFailure {
  OffloadDetail tool;
  std::string path;
  core::Error err;
  bool clearing = false;  // false: truncation of a new result
};

struct ReductionConfig {
  std::shared_ptr<OffloadBackend> backend;                // required
  OffloadPathGenerator generate_path;                     // required
  std::string read_tool;                                  // the tool the notices name; required
  std::size_t max_length_for_trunc = 20000;               // bytes; above zero
  int64_t clear_threshold_tokens = 0;                     // zero: kDefaultClearThresholdTokens; not negative
  std::function<void(const OffloadFailure&)> on_failure;  // may be empty
};

// "\n\n[工具结果过长（共 <total> 字节），以上仅保留前 <kept> 字节。完整内容已保存为
// <path>，需要时请调用 <tool> 工具读取：{\"artifact_id\":\"<path>\"}]"
std::string TruncationNotice(std::size_t total_bytes, std::size_t kept_bytes, std::string_view path,
                             std::string_view read_tool);
// "[较早的工具结果已移出上下文以节省空间（共 <total> 字节）。完整内容已保存为
// <path>，需要时请调用 <tool> 工具读取：{\"artifact_id\":\"<path>\"}]"
std::string ClearingNotice(std::size_t total_bytes, std::string_view path, std::string_view read_tool);

// Fails when a required setting is missing ("结果卸载后端不能为空",
// "卸载路径生成函数不能为空", "读取工具名不能为空"), the truncation length is
// zero ("截断长度必须大于 0") or the clearing threshold negative
// ("清理阈值不能为负数").
core::Result<std::shared_ptr<Middleware>> NewReductionMiddleware(ReductionConfig config);

}  // namespace talveron::agent::framework
