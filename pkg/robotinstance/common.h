// Helpers shared by the readers of this package.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::robotinstance {

// The largest document the readers accept; the documents are a few
// kilobytes.
inline constexpr size_t kMaxDocumentBytes = 1024 * 1024;

// path made absolute against the current folder and cleaned.
core::Result<std::string> AbsolutePath(const std::string& path);

// Blank: empty after removing leading and trailing white space.
bool Blank(std::string_view s);

}  // namespace talveron::robotinstance
