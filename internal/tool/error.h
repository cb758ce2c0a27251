// A tool's structured failure, carried inside a core::Error so that it
// survives wrapping.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace talveron::tool {

struct Error {
  std::string code;  // upper case joined by underscores ("TIMEOUT")
  std::string message;
  bool retryable = false;

  // "<code>: <message>".
  std::string Text() const;
};

// A core::Error whose text is "<code>: <message>" and which carries the
// tool::Error for AsError.
core::Error NewError(std::string code, std::string message, bool retryable);
core::Error ToCoreError(const Error& err);

// The tool::Error carried by err or by an error it wraps, or nullptr.
const Error* AsError(const core::Error& err);

}  // namespace talveron::tool
