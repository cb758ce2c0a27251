// Helpers shared by the files of this package (not for use outside
// pkg/config).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "pkg/core/error.h"
#include "pkg/core/paths.h"

namespace talveron::config::detail {

// The value of a core-schema integer text (decimal with sign, 0o..., 0x...);
// nullopt when the text is no integer or does not fit 64 signed bits.
std::optional<int64_t> ParseYAMLInt(std::string_view text);
// The value of a core-schema float or integer text (.inf, .nan included).
std::optional<double> ParseYAMLFloat(std::string_view text);
// "!!str \"abc\"" for a scalar (its text quoted), "!!map" for a mapping:
// the node in errors.
std::string DescribeNode(const YAML::Node& node);
// Text from a configuration file as errors show it: unchanged when it is
// printable UTF-8, otherwise with control bytes and invalid bytes escaped
// as in a quoted string, so that a message cannot drive the terminal.
std::string Printable(std::string_view text);

// The largest configuration document read or parsed: 1 MiB.
inline constexpr size_t kMaxConfigBytes = 1024 * 1024;
// "配置文件过大：<size> 字节，上限为 1048576 字节（1 MiB）"; without a size
// (a file whose size is not known in advance) "配置文件过大：超过上限 ...".
core::Error TooLargeError(std::optional<uint64_t> size);

using core::CleanPath;

}  // namespace talveron::config::detail
