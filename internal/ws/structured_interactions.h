// The answer and cancel operations of structured interactions, as the
// Studio gateway asks for them (found by a type test on its reply handler).
#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::ws {

class StructuredInteractionHandler {
 public:
  virtual ~StructuredInteractionHandler() = default;
  // answer is the JSON text of the user's answer; expected_revision the
  // revision of the state the user saw when answering (0 for none).
  virtual core::Status ReplyStructured(const core::Context& ctx, const std::string& user_id,
                                       const std::string& project_id, const std::string& interaction_id,
                                       const std::string& answer, int64_t expected_revision) = 0;
  virtual core::Status CancelStructured(const core::Context& ctx, const std::string& user_id,
                                        const std::string& project_id, const std::string& interaction_id) = 0;
};

}  // namespace talveron::ws
