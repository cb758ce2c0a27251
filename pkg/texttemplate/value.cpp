/*
 * Builds the values that templates read and turns them back into text, either as JSON or in a
 * plain printed form. The static factories fill a variant whose active alternative is the value's
 * kind, and lists, maps and records go behind shared pointers to const data, so copying one copies
 * a pointer. JSON() and Print() both walk the tree recursively by kind. JSON() first builds a
 * core::Json tree, which can fail, and then marshals it, while Print() writes straight into a
 * string and has a form for each kind.
 */
#include "pkg/texttemplate/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "pkg/texttemplate/template.h"

namespace talveron::texttemplate {

namespace {
namespace value_detail {

// A float in the shortest form that reads back the same, with an exponent
// when the decimal exponent is below -4 or 6 and above.
std::string FormatFloat(double f) {
  // NaN and the infinities have to leave here, because their text has no 'e' for the exponent
  // search below to find.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string scientific(buf, sci.ptr);
  const auto e = scientific.find('e');
  // atoi takes the sign along: "1.5e-05" gives -5 and "1e+06" gives 6.
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  // 123456 has exponent 5 and prints as "123456", while 1000000 has exponent 6 and prints as
  // "1e+06"; 0.0001 stays fixed and 0.00001 becomes "1e-05".
  if (exponent < -4 || exponent >= 6) return scientific;
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Decides what omit_empty leaves out. A record counts as non-empty even when it has no fields, and
// so does NaN, which compares unequal to 0.
bool EmptyForJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return !v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt() == 0;
    case Value::Kind::kUint:
      return v.AsUint() == 0;
    case Value::Kind::kFloat:
      return v.AsFloat() == 0;
    case Value::Kind::kString:
      return v.AsString().empty();
    case Value::Kind::kList:
      return v.AsList().empty();
    case Value::Kind::kMap:
      return v.AsMap().empty();
    case Value::Kind::kRecord:
      return false;
  }
  return false;
}

// Converts depth first. The first failure inside a list, map or record is handed up unchanged and
// the partly built result is dropped.
core::Result<core::Json> ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return core::Json(nullptr);
    case Value::Kind::kBool:
      return core::Json(v.AsBool());
    case Value::Kind::kInt:
      return core::Json(v.AsInt());
    case Value::Kind::kUint:
      return core::Json(v.AsUint());
    case Value::Kind::kFloat:
      // JSON has no notation for NaN or the infinities, so the whole conversion fails here.
      if (!std::isfinite(v.AsFloat())) {
        return core::Fail(fmt::format("无法编码非有限数值 {}", FormatFloat(v.AsFloat())));
      }
      return core::Json(v.AsFloat());
    case Value::Kind::kString:
      return core::Json(v.AsString());
    case Value::Kind::kList: {
      core::Json out = core::Json::array();
      for (const auto& item : v.AsList()) {
        auto j = ToJson(item);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Value::Kind::kMap: {
      core::Json out = core::Json::object();
      for (const auto& [key, item] : v.AsMap()) {
        auto j = ToJson(item);
        if (!j) return j;
        out[key] = std::move(*j);
      }
      return out;
    }
    case Value::Kind::kRecord: {
      core::Json out = core::Json::object();
      for (const auto& field : v.AsFields()) {
        // The omission test comes before the key is claimed, so a left-out field does not block a
        // later one: with two fields under "id", the first empty and omit_empty and the second 7,
        // the output has "id" as 7.
        if (field.omit_empty && EmptyForJson(field.value)) continue;
        const std::string& key = field.json_key.empty() ? field.name : field.json_key;
        // Among the fields that are written, the first one with a key wins.
        if (out.contains(key)) continue;
        auto j = ToJson(field.value);
        if (!j) return j;
        out[key] = std::move(*j);
      }
      return out;
    }
  }
  return core::Json(nullptr);
}

}  // namespace value_detail
}  // namespace

// The assigned type picks the variant's alternative, and kind() is that alternative's index cast
// to Kind. The order of the variant's types and of the Kind enumerators must therefore change
// together.
Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.v_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.v_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.v_ = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}

Value Value::MakeList(List items) {
  Value v;
  v.v_ = std::make_shared<const List>(std::move(items));
  return v;
}

Value Value::MakeMap(Map entries) {
  Value v;
  v.v_ = std::make_shared<const Map>(std::move(entries));
  return v;
}

Value Value::MakeRecord(Fields fields) {
  Value v;
  v.v_ = std::make_shared<const Fields>(std::move(fields));
  return v;
}

// Converts recursively. JSON types without a case of their own, null among them, become the null
// value.
Value Value::FromJson(const core::Json& json) {
  switch (json.type()) {
    case core::Json::value_t::boolean:
      return Bool(json.get<bool>());
    case core::Json::value_t::number_integer:
      return Int(json.get<int64_t>());
    case core::Json::value_t::number_unsigned:
      return Uint(json.get<uint64_t>());
    case core::Json::value_t::number_float:
      return Float(json.get<double>());
    case core::Json::value_t::string:
      return String(json.get<std::string>());
    case core::Json::value_t::array: {
      List items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(FromJson(item));
      return MakeList(std::move(items));
    }
    case core::Json::value_t::object: {
      Map entries;
      // The map orders its keys by bytes, so the order of the JSON object's members is not kept.
      for (const auto& [key, item] : json.items()) entries.insert_or_assign(key, FromJson(item));
      return MakeMap(std::move(entries));
    }
    default:
      return Value();
  }
}

// Searches in field order, so the first of two equal names is found. The pointer leads into the
// record's shared storage and is good only while some Value still holds that record.
const Value* Value::FieldNamed(std::string_view name) const {
  if (kind() != Kind::kRecord) return nullptr;
  for (const auto& field : AsFields()) {
    if (field.name == name) return &field.value;
  }
  return nullptr;
}

std::string_view Value::KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kRecord:
      return "record";
  }
  return "?";
}

std::string Quote(std::string_view s) { return core::Quote(s); }

core::Result<std::string> JSON(const Value& value) {
  auto json = value_detail::ToJson(value);
  if (!json) return core::Fail(json.error());
  return core::Marshal(*json);
}

// Nested strings are printed bare, and records show their values without names: a list of 1 and
// "a" gives "[1 a]", a map gives "map[a:1 b:2]", and a record with the same two values gives "{1
// 2}".
std::string Print(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kBool:
      return value.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(value.AsInt());
    case Value::Kind::kUint:
      return std::to_string(value.AsUint());
    case Value::Kind::kFloat:
      return value_detail::FormatFloat(value.AsFloat());
    case Value::Kind::kString:
      return value.AsString();
    case Value::Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value.AsList()) {
        if (!first) out += ' ';
        first = false;
        out += Print(item);
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : value.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += key + ":" + Print(item);
      }
      return out + "]";
    }
    case Value::Kind::kRecord: {
      std::string out = "{";
      bool first = true;
      for (const auto& field : value.AsFields()) {
        if (!first) out += ' ';
        first = false;
        out += Print(field.value);
      }
      return out + "}";
    }
  }
  return "";
}

}  // namespace talveron::texttemplate
