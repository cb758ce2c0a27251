#include "pkg/core/fields.h"

#include <algorithm>
#include <utility>

#include "pkg/core/json.h"

namespace talveron::core::fields_detail {

void MakeObject(Json& out) { out = Json::object(); }

// The members of an ordered object are pairs with a const key, which the
// member list cannot move when it grows: it would copy every value written
// so far, whole subtrees included. The list grows here instead, moving the
// values and copying only the keys, and doubling as the list would (so an
// object takes no more room than before).
Json& Slot(Json& object, std::string_view key) {
  if (!object.is_object()) return object[std::string(key)];
  auto& members = object.get_ref<Json::object_t&>();
  for (auto& [name, value] : members) {
    if (name == key) return value;
  }
  if (members.size() == members.capacity()) {
    Json::object_t grown;
    grown.reserve(std::max<size_t>(1, members.capacity() * 2));
    for (auto& [name, value] : members) grown.emplace_back(name, std::move(value));
    members.swap(grown);
  }
  members.emplace_back(std::string(key), nullptr);
  return members.back().second;
}

Json& AppendSlot(Json& list) {
  list.push_back(nullptr);
  return list.back();
}

void MakeList(Json& slot) { slot = Json::array(); }

void Assign(Json& slot, const std::string& value) { slot = value; }
void Assign(Json& slot, std::int64_t value) { slot = value; }
void AssignBool(Json& slot, bool value) { slot = value; }
void AssignNumber(Json& slot, double value) { slot = value; }
void Assign(Json& slot, const Time& value) { slot = value.FormatRFC3339Nano(); }
void Assign(Json& slot, const Json& value) { slot = value; }
void AssignMoved(Json& slot, Json&& value) { slot = std::move(value); }

}  // namespace talveron::core::fields_detail
