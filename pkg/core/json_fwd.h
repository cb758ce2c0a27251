// The JSON value type without the JSON library's definitions, for headers
// that only pass values by reference. Include "pkg/core/json.h" where values
// are built, read or written.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace talveron::core {

using Json = nlohmann::ordered_json;

}  // namespace talveron::core
