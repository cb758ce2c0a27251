/*
 * Refuses a visual id or version that ValidVisualToken does not accept, with one conflict error
 * for both, so a caller cannot tell which failed.
 */
#include "internal/simulation/visual_asset_client.h"

#include "internal/simulation/errors.h"
#include "internal/simulation/scene_asset_catalog.h"

namespace talveron::simulation {

core::Status CheckVisualTokens(const std::string& visual_id, const std::string& version) {
  if (!ValidVisualToken(visual_id) || !ValidVisualToken(version)) {
    return core::Fail(WrapSentinel(ErrConflict, "visual_id 或 version 非法"));
  }
  return core::Ok();
}

}  // namespace talveron::simulation
