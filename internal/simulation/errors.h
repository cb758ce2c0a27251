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

// "<sentinel>: <detail>", keeping the sentinel for core::Is.
core::Error WrapSentinel(const core::Error& sentinel, const std::string& detail);

}  // namespace talveron::simulation
