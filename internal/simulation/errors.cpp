/*
 * Defines the sentinel errors and the helpers that attach one to a detail, so callers can match
 * the kind while users read the text.
 */
#include "internal/simulation/errors.h"

#include <vector>

namespace talveron::simulation {

const core::Error ErrNotFound = core::Error::New("仿真资源不存在");
const core::Error ErrConflict = core::Error::New("仿真状态冲突");
const core::Error ErrRuntimeUnavailable = core::Error::New("仿真 Runtime 不可用");
const core::Error ErrInvalidArgument = core::Error::New("仿真请求参数无效");

core::Error WrapSentinel(const core::Error& sentinel, const std::string& detail) {
  return core::Error::WrapText(sentinel.Message() + ": " + detail, sentinel);
}

core::Error InvalidArgument(const std::string& detail) { return core::Error::WrapText(detail, ErrInvalidArgument); }

core::Error InvalidArgument(const core::Error& cause) {
  // Both chains stay searchable; a conflict inside the cause still maps to 409 and not to 400.
  return core::Error::WrapText(cause.Message(), std::vector<core::Error>{cause, ErrInvalidArgument});
}

}  // namespace talveron::simulation
