// The error values of the simulation subsystem.
//
// Operations wrap them as "<sentinel text>: <detail>", so the text begins
// with the sentinel's text and callers find the sentinel with core::Is.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace talveron::simulation {

extern const core::Error ErrNotFound;            // "仿真资源不存在"
extern const core::Error ErrConflict;            // "仿真状态冲突"
extern const core::Error ErrRuntimeUnavailable;  // "仿真 Runtime 不可用"
// A request that cannot be carried out as given (a missing or malformed
// value, a package or command that fails its checks). Unlike the others it
// keeps the detail's own text: see InvalidArgument.
extern const core::Error ErrInvalidArgument;  // "仿真请求参数无效"

// "<sentinel>: <detail>", keeping the sentinel for core::Is.
core::Error WrapSentinel(const core::Error& sentinel, const std::string& detail);

// detail as the error text, recognised as ErrInvalidArgument.
core::Error InvalidArgument(const std::string& detail);
// cause as it reads, recognised as ErrInvalidArgument as well as through
// its own chain.
core::Error InvalidArgument(const core::Error& cause);

}  // namespace talveron::simulation
