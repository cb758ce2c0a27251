// Media types of files: by file extension, and by content sniffing after
// the MIME Sniffing Standard (the rules for a resource of unknown type,
// without the scriptable-content check).
#pragma once

#include <string>
#include <string_view>

namespace talveron::agent::builtin {

// The extension of path: from its last "." after the last "/" or "\", the
// dot included; "" when there is none.
std::string_view PathExtension(std::string_view path);

// The media type registered for an extension (".json" → "application/json";
// letter case ignored); "" for an unknown one.
std::string MediaTypeByExtension(std::string_view extension);

// The media type of content by its first 512 bytes: a known signature's
// type, "text/plain" for text without binary bytes, otherwise
// "application/octet-stream".
std::string SniffMediaType(std::string_view content);

}  // namespace talveron::agent::builtin
