#include "pkg/core/jsondecode.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace talveron::core {
namespace {

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// The integral value of a JSON number, if it has one within int64.
std::optional<int64_t> IntegralValue(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

Status CheckValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return Fail("json: unsupported value: NaN");
      if (std::isinf(d)) return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return Ok();
    }
    case Json::value_t::binary:
      if (!IsRawJSON(v)) return Fail("json: unsupported value: binary");
      return Ok();
    case Json::value_t::discarded: return Fail("json: unsupported value: discarded");
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : v) {
        if (auto s = CheckValue(item); !s) return s;
      }
      return Ok();
    default: return Ok();
  }
}

}  // namespace

JsonFields::JsonFields(const Json& value, std::string_view record) : record_(record) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(value), record));
  }
}

const Json* JsonFields::Find(std::string_view key) const {
  if (!object_ || error_) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::Note(Error err) {
  if (!error_) error_ = std::move(err);
}

void JsonFields::Mismatch(std::string_view key, const Json& value, std::string_view want) {
  std::string what(KindName(value));
  if (value.is_number() && want != "number") what = "number " + Marshal(value);
  Note(Error::New(fmt::format("json: cannot unmarshal {} into {}.{} of type {}", what, record_, key, want)));
}

JsonFields& JsonFields::Text(std::string_view key, std::string& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_string()) {
    Mismatch(key, *v, "string");
    return *this;
  }
  out = v->get<std::string>();
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, int64_t& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  auto i = IntegralValue(*v);
  if (!i) {
    Mismatch(key, *v, "int64");
    return *this;
  }
  out = *i;
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, int& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  auto i = IntegralValue(*v);
  if (!i || *i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max()) {
    Mismatch(key, *v, "int");
    return *this;
  }
  out = static_cast<int>(*i);
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_boolean()) {
    Mismatch(key, *v, "bool");
    return *this;
  }
  out = v->get<bool>();
  return *this;
}

JsonFields& JsonFields::Number(std::string_view key, std::optional<double>& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_number()) {
    Mismatch(key, *v, "number");
    return *this;
  }
  out = v->get<double>();
  return *this;
}

JsonFields& JsonFields::Time(std::string_view key, core::Time& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_string()) {
    Mismatch(key, *v, "time");
    return *this;
  }
  auto t = core::Time::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    Note(Error::Wrap(fmt::format("json: {}.{}", record_, key), t.error()));
    return *this;
  }
  out = *t;
  return *this;
}

JsonFields& JsonFields::OptTime(std::string_view key, std::optional<core::Time>& out) {
  if (!Find(key)) return *this;
  core::Time t;
  Time(key, t);
  if (ok()) out = t;
  return *this;
}

JsonFields& JsonFields::TextList(std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  TextList(key, list);
  if (list) out = std::move(*list);
  return *this;
}

JsonFields& JsonFields::TextList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* v = Find(key);
  if (!v) {
    if (ok() && object_ && object_->contains(key)) out.reset();  // explicit null
    return *this;
  }
  if (!v->is_array()) {
    Mismatch(key, *v, "[]string");
    return *this;
  }
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) {
      Mismatch(key, item, "string");
      return *this;
    }
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return *this;
}

JsonFields& JsonFields::Object(std::string_view key, Json& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_object()) {
    Mismatch(key, *v, "object");
    return *this;
  }
  out = *v;
  return *this;
}

JsonFields& JsonFields::ObjectList(std::string_view key, Json& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_array()) {
    Mismatch(key, *v, "[]object");
    return *this;
  }
  for (const auto& item : *v) {
    if (!item.is_object() && !item.is_null()) {
      Mismatch(key, item, "object");
      return *this;
    }
  }
  out = *v;
  return *this;
}

Status JsonFields::Done() const {
  if (error_) return Fail(*error_);
  return Ok();
}

Result<std::string> MarshalChecked(const Json& value) {
  if (auto s = CheckValue(value); !s) return Fail(s.error());
  return Marshal(value);
}

}  // namespace talveron::core
