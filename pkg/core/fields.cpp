#include "pkg/core/fields.h"

#include "pkg/core/json.h"

namespace talveron::core::fields_detail {

void MakeObject(Json& out) { out = Json::object(); }

Json& Slot(Json& object, std::string_view key) { return object[std::string(key)]; }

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
