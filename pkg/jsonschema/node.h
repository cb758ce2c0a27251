// The compiled form of a schema: a graph of nodes, one per schema object or
// boolean reached from the root. Private to this package.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "pkg/core/json.h"

namespace talveron::jsonschema::detail {

enum TypeBit : uint8_t {
  kNullType = 1,
  kBooleanType = 2,
  kObjectType = 4,
  kArrayType = 8,
  kNumberType = 16,
  kStringType = 32,
  kIntegerType = 64,
};

struct Node;

// A schema resource as the dynamic scope sees it.
struct Resource {
  std::string uri;
  std::unordered_map<std::string, const Node*> dynamic_anchors;
};

struct PatternSchema {
  std::string source;
  std::unique_ptr<RE2> regex;
  const Node* schema = nullptr;
};

struct Node {
  const Resource* resource = nullptr;
  // Absolute location: resource URI, "#" and a pointer inside the resource.
  std::string location;

  bool is_bool = false;
  bool bool_value = true;

  // Core.
  const Node* ref = nullptr;
  const Node* dynamic_ref = nullptr;
  // Set when "$dynamicRef" lands on a matching "$dynamicAnchor": the name
  // then is looked up in the dynamic scope.
  std::string dynamic_anchor;

  // Applicators.
  std::vector<const Node*> all_of;
  std::vector<const Node*> any_of;
  std::vector<const Node*> one_of;
  const Node* not_schema = nullptr;
  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;
  std::unordered_map<std::string, const Node*> properties;
  std::vector<PatternSchema> pattern_properties;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  std::vector<std::pair<std::string, const Node*>> dependent_schemas;
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  // The keyword names "items"/"prefixItems" come from (draft 2019-09 and
  // draft-07 write them "additionalItems"/"items").
  const char* items_keyword = "items";
  const char* prefix_items_keyword = "prefixItems";
  const Node* unevaluated_items = nullptr;
  const Node* unevaluated_properties = nullptr;

  // Validation.
  uint8_t types = 0;  // 0: no "type"
  const core::Json* const_value = nullptr;
  const core::Json* enum_values = nullptr;
  const core::Json* multiple_of = nullptr;
  const core::Json* maximum = nullptr;
  const core::Json* exclusive_maximum = nullptr;
  const core::Json* minimum = nullptr;
  const core::Json* exclusive_minimum = nullptr;
  std::optional<uint64_t> max_length, min_length;
  std::optional<uint64_t> max_items, min_items;
  std::optional<uint64_t> max_contains, min_contains;
  std::optional<uint64_t> max_properties, min_properties;
  bool unique_items = false;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::string pattern_source;
  std::unique_ptr<RE2> pattern;
};

struct Graph {
  std::string uri;
  // The documents the nodes point into (enum and const values, numbers).
  std::vector<std::shared_ptr<const core::Json>> documents;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<Resource>> resources;
  // True when some node has "unevaluatedProperties" or "unevaluatedItems":
  // only then are the evaluated properties and items tracked.
  bool tracks_annotations = false;
};

}  // namespace talveron::jsonschema::detail
