/*
 * Turns a resolution record into JSON through the field table in its header.
 */
#include "internal/agent/runtime/model_resolution.h"

#include "pkg/core/json.h"

namespace talveron::agent::runtime {

core::Json ToJson(const ModelResolution& resolution) { return kModelResolutionFields.ToJson(resolution); }

}  // namespace talveron::agent::runtime
