// Finding JSON values inside a text without re-encoding them, so that
// values passed on keep their bytes (number forms, key order, spacing).
//
// RawValueEnd, RawObjectMembers and RawArrayItems walk text that is already
// known to be valid JSON (a parser has accepted it); on other text their
// answers are unspecified but stay inside the text. RawMember checks the
// text itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talveron::core {

// Where the JSON value that starts at or after start (white space skipped)
// ends; text.size() when it does not end (cut off or invalid, which a
// parser then reports).
size_t RawValueEnd(std::string_view text, size_t start = 0);

// The members of a JSON object text in text order: key (unescaped) and the
// value's text. Nothing when the text is not an object.
std::vector<std::pair<std::string, std::string_view>> RawObjectMembers(std::string_view text);

// The items of a JSON list text; nothing when it is not a list.
std::vector<std::string_view> RawArrayItems(std::string_view text);

// The exact text of the value of the member key (compared after unescaping,
// letter case counting) of the JSON object that text holds, without the
// white space around the value. Of a key given more than once, the last,
// as Parse keeps it. Nothing when text is not valid JSON (Parse's rules: one
// value, white space and a leading byte order mark allowed around it), is
// not an object, or has no such member.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

}  // namespace talveron::core
