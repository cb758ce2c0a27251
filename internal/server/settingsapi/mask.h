// How secrets in the configuration tree and the managed keys are shown over
// HTTP: by key names alone, without knowing the configuration's schema.
//
// A secret text is shown as its first 6 bytes and "***" when longer than 6
// bytes, else as "***". A multi-byte UTF-8 sequence cut by the 6-byte limit
// is shown as U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/json_fwd.h"

namespace talveron::server::settingsapi {

// The suffix that marks a masked text.
inline constexpr std::string_view kMaskSuffix = "***";

// True when the key, in lower case, holds "key", "password" or "token".
bool IsSensitiveKey(std::string_view key);

// A secret text as shown.
std::string MaskSecret(std::string_view secret);

// The value to show for value under key:
//   - a sensitive key: a number unchanged, a text by MaskSecret, anything
//     else (boolean, null, object, list) "***";
//   - any other key: an object by MaskTree; a list item by item (an object
//     by MaskTree, a text by MaskEnvAssignment, anything else unchanged);
//     any other value unchanged.
core::Json MaskEntry(std::string_view key, const core::Json& value);

// "NAME=value" with a sensitive NAME and a value that is not empty becomes
// "NAME=" and MaskSecret(value); any other text is returned unchanged.
std::string MaskEnvAssignment(std::string_view text);

// A new object with every key of tree (in byte order) and each value
// replaced by MaskEntry(key, value); tree is not changed. A value that is
// not an object gives an empty object.
core::Json MaskTree(const core::Json& tree);

// The path of the first value of a configuration patch (keys in byte
// order) that reads as a masked secret: a text ending in "***" under a
// sensitive key, or an item "NAME=…***" with a sensitive NAME in a list
// under any other key, looked for wherever MaskEntry would mask. Paths are
// dotted, with list positions in brackets ("mcp_servers[0].env[1]").
// Nothing when there is none.
std::optional<std::string> MaskedValuePath(const core::Json& patch);

}  // namespace talveron::server::settingsapi
