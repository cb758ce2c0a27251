/*
 * Reads string lists from JSON that may be absent, malformed or held as raw text, giving empty
 * results instead of errors. ReadStringListObject unwraps the field with LenientValue and then
 * runs ReadStringList on the requested keys. Its result has one list per key, in the order of the
 * keys.
 */
#include "internal/agent/tasks/lenient_json.h"

#include "pkg/core/json.h"

namespace talveron::agent::tasks {

core::Json LenientValue(const core::Json& field) {
  // Ordinary JSON passes through unchanged; binary data not marked as raw JSON counts as nothing.
  if (!core::IsRawJSON(field)) return field.is_binary() ? core::Json() : field;
  auto parsed = core::Parse(core::RawText(field));
  return parsed ? std::move(*parsed) : core::Json();
}

bool ReadStringList(const core::Json& value, std::vector<std::string>& out) {
  out.clear();
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      // Drops the entries already read, so ["a", 7] leaves an empty list and not ["a"].
      out.clear();
      return false;
    }
  }
  return true;
}

std::vector<std::vector<std::string>> ReadStringListObject(const core::Json& field,
                                                           std::initializer_list<std::string_view> keys) {
  std::vector<std::vector<std::string>> lists(keys.size());
  const core::Json value = LenientValue(field);
  if (!value.is_object()) return lists;
  size_t k = 0;
  for (auto key : keys) {
    auto it = value.find(std::string(key));
    if (it != value.end() && !ReadStringList(*it, lists[k])) {
      // Earlier keys may have filled their lists by now, so a fresh set of empty ones is returned.
      return std::vector<std::vector<std::string>>(keys.size());
    }
    // Advances for a missing key too, which keeps each list at its key's position.
    ++k;
  }
  return lists;
}

}  // namespace talveron::agent::tasks
