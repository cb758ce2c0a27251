// Helpers shared by the files of this package (not for use outside
// pkg/config).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "pkg/core/error.h"

namespace talveron::config::detail {

// The value of a core-schema integer text (decimal with sign, 0o..., 0x...);
// nullopt when the text is no integer or does not fit 64 signed bits.
std::optional<int64_t> ParseYAMLInt(std::string_view text);
// The value of a core-schema float or integer text (.inf, .nan included).
std::optional<double> ParseYAMLFloat(std::string_view text);
// "!!str `abc`" for a scalar, "!!map" for a mapping: the node in errors.
std::string DescribeNode(const YAML::Node& node);

// The user's home folder: $HOME, else the password database entry.
// Error text: "$HOME is not defined".
core::Result<std::string> HomeDir();
// A path cleaned lexically: no "." parts, ".." resolved where possible, no
// doubled or trailing separators ("" becomes ".").
std::string CleanPath(std::string_view path);

}  // namespace talveron::config::detail
