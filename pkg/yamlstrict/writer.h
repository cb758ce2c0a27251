// Writing records as YAML that the strict reader (document.h, decoder.h)
// reads back to the same values. Records build their JSON form (keys in the
// order the document defines) and hand it to JsonToYAML.
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::yamlstrict {

// value as one YAML document in block style, ending in a line break: object
// keys in their order, empty objects and lists as {} and [], numbers and
// booleans plain, null as ~, and every text that would read back as
// something else (a number, a boolean, null, "") double-quoted. Fails for a
// number that is not finite.
core::Result<std::string> JsonToYAML(const core::Json& value);

}  // namespace talveron::yamlstrict
