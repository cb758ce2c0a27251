// JSON reading and writing with the system's conventions.
//
// Objects keep their keys in insertion order (declared field order). Marshal
// writes compact text with <, >, &, U+2028 and U+2029 escaped, floats in the
// shortest round-trip form, integral floats without a fraction, and raw JSON
// values (RawJSON) embedded as their own compacted text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::core {

// Compact text.
std::string Marshal(const Json& value);
// Compact text in which raw values are embedded byte for byte as they were
// given (blanks, number forms and escapes kept), for stored documents that
// must hold such values as received. Answers, frames and tool results use
// Marshal.
std::string MarshalKeepingRaw(const Json& value);
// Indented text ("  " per level by default), keys in order.
std::string MarshalIndent(const Json& value, std::string_view indent = "  ");
// Strict parse of one JSON value (trailing garbage is an error).
Result<Json> Parse(std::string_view text);
// The JSON value at the front of text (white space before it skipped);
// what follows it is not read. Reads text in place, without a copy: for
// request bodies, which may be large.
Result<Json> ParseFirstValue(std::string_view text);

// A value that Marshal writes as the given JSON text, compacted. The text
// must be valid JSON (checked here; invalid text becomes null).
Json RawJSON(std::string_view text);
bool IsRawJSON(const Json& value);
// The text of a raw value, compacted, or Marshal(value) for any other value.
std::string RawText(const Json& value);
// The text of a raw value exactly as it was given to RawJSON, or
// Marshal(value) for any other value.
std::string RawVerbatim(const Json& value);

// Compacts valid JSON text without changing numbers or key order.
std::string CompactJSON(std::string_view text);

// True for the "empty" values of the omit-when-empty rule: empty string,
// zero number, false, null, empty array or object, empty raw value.
bool IsEmptyJson(const Json& value);

// Sets object[key] = value unless value is "empty" (empty string, zero
// number, false, null, empty array or object): the omit-when-empty rule.
void SetOmitEmpty(Json& object, const std::string& key, Json value);

}  // namespace talveron::core
