// Media types of content by sniffing, after the MIME Sniffing Standard (the
// rules for a resource of unknown type, without the scriptable-content
// check). Types by file extension are core::MediaTypeByExtension.
#pragma once

#include <string>
#include <string_view>

namespace talveron::agent::builtin {

// The media type of content by its first 512 bytes: a known signature's
// type, "text/plain" for text without binary bytes, otherwise
// "application/octet-stream".
std::string SniffMediaType(std::string_view content);

}  // namespace talveron::agent::builtin
