// Where answered and cancelled interactions are handed on.
#pragma once

#include "internal/store/interactions.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::interaction {

class AnswerRouter {
 public:
  virtual ~AnswerRouter() = default;
  virtual core::Status RouteInteractionAnswer(const core::Context& ctx, const store::Interaction& interaction) = 0;
};

}  // namespace talveron::interaction
