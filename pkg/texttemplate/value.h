// The data a template reads: a tree of plain values, lists, maps (keys in
// byte order) and records (named fields in a fixed order, each with the key
// the json function writes it under). Copies share their lists, maps and
// records, which never change once built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/core/json_fwd.h"

namespace talveron::texttemplate {

struct RecordField;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap, kRecord };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  using Fields = std::vector<RecordField>;

  // The null value.
  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Float(double f);
  static Value String(std::string s);
  static Value MakeList(List items);
  static Value MakeMap(Map entries);
  // A record; a field named twice is found by its first entry.
  static Value MakeRecord(Fields fields);
  // A JSON value as data: objects become maps, arrays lists, numbers ints,
  // unsigned ints or floats as the JSON value holds them.
  static Value FromJson(const core::Json& json);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // The payload of the kind; calling one for another kind is a programming
  // error (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const Fields& AsFields() const { return *std::get<std::shared_ptr<const Fields>>(v_); }

  // The record's field named name, or nullptr (also for other kinds).
  const Value* FieldNamed(std::string_view name) const;

  // The kind's name as messages give it: "null", "bool", "int", "uint",
  // "float", "string", "list", "map", "record".
  static std::string_view KindName(Kind kind);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const Fields>>
      v_;
};

// One field of a record.
struct RecordField {
  std::string name;           // the name a template reads it by (.Name)
  Value value = {};           // its value
  std::string json_key = {};  // the key json writes it under; the name when empty
  bool omit_empty = false;    // json leaves it out when it is null, false, 0, "" or an empty list or map
};

}  // namespace talveron::texttemplate
