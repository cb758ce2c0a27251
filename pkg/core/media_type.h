// Media types of files by their name's extension, and of content by its
// first bytes.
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

// The media type of content by its first 512 bytes, after the MIME Sniffing
// Standard (the rules for a resource of unknown type, without the
// scriptable-content check): a known signature's type, "text/plain" for text
// without binary bytes, otherwise "application/octet-stream".
std::string SniffMediaType(std::string_view content);

}  // namespace talveron::core
