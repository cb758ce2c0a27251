// Schema documents every compiler knows without loading them: the draft
// 2020-12 meta-schema and its vocabulary meta-schemas.
#pragma once

#include <span>
#include <string_view>

namespace talveron::jsonschema {

struct BuiltinDocument {
  std::string_view uri;
  std::string_view text;
};

std::span<const BuiltinDocument> BuiltinDocuments();

}  // namespace talveron::jsonschema
