// Comparisons of JSON values as JSON Schema defines them: numbers by their
// mathematical value (1 equals 1.0), objects without regard to key order.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/core/json_fwd.h"

namespace talveron::jsonschema::detail {

bool JsonEqual(const core::Json& a, const core::Json& b);
// A hash that agrees with JsonEqual: equal values hash alike.
size_t JsonHash(const core::Json& value);
// The indexes of the first two equal items of an array, or nullopt when
// all items differ.
std::optional<std::pair<size_t, size_t>> FindDuplicate(const core::Json& array);
// -1, 0 or 1; both must be numbers.
int CompareNumbers(const core::Json& a, const core::Json& b);
// A number with no fractional part (1.0 counts).
bool IsIntegral(const core::Json& value);
// value / divisor is an integer, computed exactly on the numbers' shortest
// decimal forms; divisor is a number above zero.
bool IsMultipleOf(const core::Json& value, const core::Json& divisor);
// Unicode code points of UTF-8 text.
size_t CodePointCount(std::string_view text);
// The JSON Schema type name of a value ("integer" for integral numbers).
std::string_view TypeName(const core::Json& value);

}  // namespace talveron::jsonschema::detail
