/*
 * Rebuilds a value in a normal form and hands it to Marshal, so that equal data gives equal text.
 * Canonical recurses through objects and lists; a signed 1, an unsigned 1 and 1.0 end up as the
 * same double.
 */
#include "pkg/core/canonical_json.h"

#include <algorithm>
#include <vector>

#include "pkg/core/json.h"

namespace talveron::core {

namespace {

// The value with sorted keys and every number a double.
Json Canonical(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      Json out = Json::object();
      // Inserting in sorted order also suits a Json type that keeps insertion order.
      for (const std::string* key : keys) out[*key] = Canonical(value.at(*key));
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& item : value) out.push_back(Canonical(item));
      return out;
    }
    case Json::value_t::number_integer:
      // Beyond 2^53 neighbouring integers can share a double: 9007199254740993 becomes
      // 9007199254740992.
      return Json(static_cast<double>(value.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return Json(static_cast<double>(value.get<uint64_t>()));
    default:
      return value;
  }
}

}  // namespace

std::string MarshalCanonical(const Json& value) { return Marshal(Canonical(value)); }

}  // namespace talveron::core
