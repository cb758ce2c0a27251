/*
 * Turns a tool::Error into a core::Error that holds both its text and the struct itself, which
 * AsError later finds by its type.
 */
#include "internal/tool/error.h"

#include <utility>

namespace talveron::tool {

std::string Error::Text() const { return code + ": " + message; }

core::Error ToCoreError(const Error& err) { return core::Error::New(err.Text()).WithData(err); }

core::Error NewError(std::string code, std::string message, bool retryable) {
  return ToCoreError(Error{std::move(code), std::move(message), retryable});
}

const Error* AsError(const core::Error& err) { return err.As<Error>(); }

}  // namespace talveron::tool
