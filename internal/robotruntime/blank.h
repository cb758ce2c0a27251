// The one rule for required texts of the robot runtime: blank means empty
// after trimming white space.
#pragma once

#include <string_view>

#include "pkg/core/text.h"

namespace talveron::robotruntime {

inline bool IsBlank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }

}  // namespace talveron::robotruntime
