/*
 * Defines the two error values the header only declares extern, one object each for the program.
 */
#include "internal/pilot/actions/errors.h"

namespace talveron::pilot::actions {

const core::Error ErrReplayForbidden = core::Error::New("interrupted physical action cannot be replayed");
const core::Error ErrManualCheckRequired = core::Error::New("physical state requires manual confirmation");

}  // namespace talveron::pilot::actions
