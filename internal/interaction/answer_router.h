// Where answered and cancelled interactions are handed on.
#pragma once

#include "internal/store/interactions.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::interaction {

// What a router answers (also wrapped) for an answer it keeps to continue
// later: the routing neither failed nor handled the interaction, which stays
// unhandled without a handling error.
extern const core::Error ErrAnswerKept;  // "Interaction 的答复已保留，稍后继续"

class AnswerRouter {
 public:
  virtual ~AnswerRouter() = default;
  virtual core::Status RouteInteractionAnswer(const core::Context& ctx, const store::Interaction& interaction) = 0;
};

}  // namespace talveron::interaction
