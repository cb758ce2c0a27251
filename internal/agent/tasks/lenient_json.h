// Lenient reading of the optional documents a task or workflow carries
// (scopes, requirements, capability lists): anything missing or unreadable
// counts as having no entries, and nothing is reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/json_fwd.h"

namespace talveron::agent::tasks {

// The value of a JSON field that may hold raw JSON text; null when it holds
// nothing or text that does not parse.
core::Json LenientValue(const core::Json& field);

// A list of strings: null entries read as "", any other non-string entry
// makes the whole list unreadable (false). A missing or null value is an
// empty list.
bool ReadStringList(const core::Json& value, std::vector<std::string>& out);

// The string lists under keys of an object document, all or nothing: when
// the document is not an object, or one of the keys holds something other
// than a list of strings, every list is empty.
std::vector<std::vector<std::string>> ReadStringListObject(const core::Json& field,
                                                           std::initializer_list<std::string_view> keys);

}  // namespace talveron::agent::tasks
