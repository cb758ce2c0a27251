// Reading the JSON of scene edits from request bodies.
#pragma once

#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::simulation {

// The first JSON value of text (what follows it is not read). A number
// beyond the range of a double reads as an infinity of its sign, which no
// scene rule accepts, instead of failing the whole text. Fails when text
// holds no value or is not JSON.
core::Result<core::Json> ParseSceneJson(std::string_view text);

}  // namespace talveron::simulation
