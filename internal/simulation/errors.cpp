#include "internal/simulation/errors.h"

namespace talveron::simulation {

const core::Error ErrNotFound = core::Error::New("仿真资源不存在");
const core::Error ErrConflict = core::Error::New("仿真状态冲突");
const core::Error ErrRuntimeUnavailable = core::Error::New("仿真 Runtime 不可用");

core::Error WrapSentinel(const core::Error& sentinel, const std::string& detail) {
  return core::Error::WrapText(sentinel.Message() + ": " + detail, sentinel);
}

}  // namespace talveron::simulation
