#include "internal/agent/tasks/strict_json.h"

#include "internal/store/errors.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {

core::Result<core::Json> DecodeStrictJSON(std::string_view) { return std::unexpected(store::ErrInvalidState); }

core::Status RefuseUnknownKeys(const core::Json&, std::initializer_list<std::string_view>) {
  return std::unexpected(store::ErrInvalidState);
}

}  // namespace talveron::agent::tasks
