/*
 * Reads worker params without raising errors: each typed reader looks up its name through Member,
 * checks the JSON type before converting, and otherwise returns its default. A caller therefore
 * cannot tell a mistyped value from a missing one.
 */
#include "internal/pilot/runtime/params.h"

#include "pkg/core/json.h"

namespace talveron::pilot::runtime {

namespace {

// The result points into params and must not outlive it. Arrays, text and null are turned away
// before the lookup.
const core::Json* Member(const core::Json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

std::string TextParam(const core::Json& params, std::string_view name) {
  const core::Json* value = Member(params, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

core::Json ObjectParam(const core::Json& params, std::string_view name) {
  const core::Json* value = Member(params, name);
  return value != nullptr && value->is_object() ? *value : core::Json();
}

// Integers pass as well: 3 gives 3.0, while the text "3" gives 0.
double NumberParam(const core::Json& params, std::string_view name) {
  const core::Json* value = Member(params, name);
  return value != nullptr && value->is_number() ? value->get<double>() : 0;
}

bool BoolParam(const core::Json& params, std::string_view name) {
  const core::Json* value = Member(params, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

core::Json ErrorObject(std::string_view code, std::string_view message) {
  return core::Json{{"code", code}, {"message", message}};
}

core::Json ObjectOrNull(const core::Json& value) { return value.is_object() ? value : core::Json(); }

}  // namespace talveron::pilot::runtime
