#include "pkg/core/sorted_json.h"

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/core/json.h"

namespace talveron::core {

Json SortKeys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(SortKeys(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<const std::string*> keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  Json out = Json::object();
  for (const std::string* key : keys) out[*key] = SortKeys(value.at(*key));
  return out;
}

}  // namespace talveron::core
