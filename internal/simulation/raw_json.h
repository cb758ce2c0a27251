// Finding JSON values inside a text without re-encoding them, so that
// values passed on keep their bytes (number forms, key order, spacing).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talveron::simulation {

// Where the JSON value that starts at or after start (white space skipped)
// ends; text.size() when it does not end (cut off or invalid, which a
// parser then reports).
size_t RawValueEnd(std::string_view text, size_t start = 0);

// The members of a JSON object text: key (unescaped) and the value's text.
// Nothing when the text is not an object. The text must be valid JSON.
std::vector<std::pair<std::string, std::string_view>> RawObjectMembers(std::string_view text);

// The items of a JSON list text; nothing when it is not a list. The text
// must be valid JSON.
std::vector<std::string_view> RawArrayItems(std::string_view text);

}  // namespace talveron::simulation
