// Media types of files by their name's extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talveron::core {

// The media type of a file whose name (the part of path after its last "/"
// or "\\") ends in a known extension, compared without regard to case; text
// types carry their character set. nullopt for an unknown extension or none,
// so each caller picks its own default.
std::optional<std::string> MediaTypeByExtension(std::string_view path);

}  // namespace talveron::core
