/*
 * Reads record fields out of a JSON object with type checks, and refuses to write values that JSON
 * cannot hold. Each JsonFields read finds its key through Lookup, checks the type and assigns the
 * output only on success. The first error is kept and makes later lookups return nothing, so reads
 * can be chained without checks and the error collected by Done. Done must come after the last
 * read, since it also compares the object's keys with those the reads asked for.
 */
#include "pkg/core/jsondecode.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>

#include "pkg/core/json.h"

namespace talveron::core {
namespace {

// What a value is, as an error message says it: "got <phrase>".
std::string Describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "the number " + Marshal(v);
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value JSON text cannot hold";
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
    // A float with no fraction counts as whole: 3.0 reads as 3, while 3.5 is refused. The limits
    // of 9.2e18 lie just inside the int64 range, about 9.223e18, so the cast below cannot
    // overflow.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters are folded; other bytes must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Walks arrays and objects depth first and returns the first value that has no JSON form. A raw
// value is accepted without looking inside, as its text was checked when RawJSON built it.
Status CheckValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return Fail("cannot write NaN as JSON");
      if (std::isinf(d)) return Fail(d > 0 ? "cannot write +Inf as JSON" : "cannot write -Inf as JSON");
      return Ok();
    }
    case Json::value_t::binary:
      if (!IsRawJSON(v)) return Fail("cannot write binary data as JSON");
      return Ok();
    case Json::value_t::discarded:
      return Fail("cannot write a discarded value as JSON");
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : v) {
        if (auto s = CheckValue(item); !s) return s;
      }
      return Ok();
    default:
      return Ok();
  }
}

}  // namespace

JsonFields::JsonFields(const Json& value, std::string_view record, Options options)
    : record_(record), options_(options) {
  // Only a pointer to value is kept, so value must outlive this reader. Null sets neither object_
  // nor error_: the reads then find nothing and Done succeeds.
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = Error::New(fmt::format("{}: expected a JSON object, got {}", record_, Describe(value)));
  }
}

const Json* JsonFields::Lookup(std::string_view key) {
  // After an error no key is found any more, so later reads leave their outputs alone.
  if (!object_ || error_) return nullptr;
  auto it = object_->find(key);
  // An exact match wins over one that differs in case. Among several of the latter, the first in
  // the object's key order is taken.
  if (it == object_->end() && options_.match_keys_ignoring_case) {
    for (auto i = object_->begin(); i != object_->end(); ++i) {
      if (EqualIgnoringCase(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  if (it == object_->end()) return nullptr;
  // Stores the object's own spelling, which Done compares, rather than the spelling asked for. The
  // entry is a view into the object's key, so the object must not change while this reader is in
  // use. Keys with a null value are noted too.
  if (options_.refuse_unknown_keys) matched_.push_back(it.key());
  return &*it;
}

const Json* JsonFields::Find(std::string_view key) {
  const Json* v = Lookup(key);
  return v && !v->is_null() ? v : nullptr;
}

bool JsonFields::Has(std::string_view key) { return Find(key) != nullptr; }

void JsonFields::Note(Error err) {
  // The first error wins; later ones are dropped.
  if (!error_) error_ = std::move(err);
}

void JsonFields::Mismatch(std::string_view key, const Json& value, std::string_view want) {
  Note(Error::New(fmt::format("{}.{}: expected {}, got {}", record_, key, want, Describe(value))));
}

void JsonFields::ItemMismatch(std::string_view key, size_t index, const Json& value, std::string_view want) {
  Note(Error::New(fmt::format("{}.{}[{}]: expected {}, got {}", record_, key, index, want, Describe(value))));
}

JsonFields& JsonFields::Text(std::string_view key, std::string& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_string()) {
    Mismatch(key, *v, "a string");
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
    Mismatch(key, *v, "a whole number");
    return *this;
  }
  out = *i;
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, int& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  auto i = IntegralValue(*v);
  // The range is checked before the cast, so 3000000000 is reported as a mismatch instead of
  // wrapping to a negative int.
  if (!i || *i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max()) {
    Mismatch(key, *v, "a whole number within 32 bits");
    return *this;
  }
  out = static_cast<int>(*i);
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_boolean()) {
    Mismatch(key, *v, "true or false");
    return *this;
  }
  out = v->get<bool>();
  return *this;
}

JsonFields& JsonFields::Number(std::string_view key, double& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_number()) {
    Mismatch(key, *v, "a number");
    return *this;
  }
  out = v->get<double>();
  return *this;
}

JsonFields& JsonFields::Number(std::string_view key, std::optional<double>& out) {
  // Without this test an absent or null key would leave d at 0 and store that 0 in out.
  if (!Has(key)) return *this;
  double d = 0;
  Number(key, d);
  // A value of the wrong type has set the error by now, and out keeps what it held.
  if (ok()) out = d;
  return *this;
}

// The type is written core::Time because the method's own name hides it inside the class.
JsonFields& JsonFields::Time(std::string_view key, core::Time& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_string()) {
    Mismatch(key, *v, "an RFC 3339 time text");
    return *this;
  }
  auto t = core::Time::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    Note(Error::Wrap(fmt::format("{}.{}", record_, key), t.error()));
    return *this;
  }
  out = *t;
  return *this;
}

JsonFields& JsonFields::OptTime(std::string_view key, std::optional<core::Time>& out) {
  if (!Has(key)) return *this;
  core::Time t;
  Time(key, t);
  if (ok()) out = t;
  return *this;
}

JsonFields& JsonFields::TextList(std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  TextList(key, list);
  // list stays unset for an absent, null or mistyped value, and out then keeps its contents; an
  // empty JSON list does replace them.
  if (list) out = std::move(*list);
  return *this;
}

JsonFields& JsonFields::TextList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  // Lookup is used instead of Find because null has a meaning here: it clears out, whereas an
  // absent key leaves it as it was.
  const Json* v = Lookup(key);
  if (!v) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  if (!v->is_array()) {
    Mismatch(key, *v, "a list of strings");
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
      // Every earlier item, null ones included, added one entry, so the size of list is the index
      // of the current item.
      ItemMismatch(key, list.size(), item, "a string");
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
    Mismatch(key, *v, "an object");
    return *this;
  }
  out = *v;
  return *this;
}

JsonFields& JsonFields::ObjectList(std::string_view key, Json& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (!v->is_array()) {
    Mismatch(key, *v, "a list of objects");
    return *this;
  }
  // All items are checked before out is assigned, so one bad item leaves out unchanged. For [{},
  // null, 7] the error names index 2.
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& item = (*v)[i];
    if (!item.is_object() && !item.is_null()) {
      ItemMismatch(key, i, item, "an object");
      return *this;
    }
  }
  out = *v;
  return *this;
}

JsonFields& JsonFields::Value(std::string_view key, Json& out) {
  if (const Json* v = Find(key)) out = *v;
  return *this;
}

JsonFields& JsonFields::CustomErased(std::string_view key, ErasedRead read, void* fn) {
  const Json* v = Find(key);
  if (!v) return *this;
  // fn points to the caller's callable and is used only during this call. The error is kept as
  // read returned it, without the record or key being added.
  if (auto s = read(*v, fn); !s) Note(s.error());
  return *this;
}

bool JsonFields::EachItem(std::string_view key, ErasedRead read, void* fn) {
  const Json* v = Find(key);
  if (!v) return false;
  if (!v->is_array()) {
    Mismatch(key, *v, "a list");
    return false;
  }
  // Items are handed over in order, nulls included, and the first failure stops the loop. Earlier
  // items have been consumed by then, which is why Records gathers them in a list of its own. An
  // empty list returns true, so Records then empties its output.
  for (const auto& item : *v) {
    if (auto s = read(item, fn); !s) {
      Note(s.error());
      return false;
    }
  }
  return true;
}

Status JsonFields::Done() const {
  // This has to come before the key check: reads after an error note no keys, so known keys would
  // look unknown.
  if (error_) return Fail(*error_);
  if (options_.refuse_unknown_keys && object_) {
    for (auto it = object_->begin(); it != object_->end(); ++it) {
      if (std::find(matched_.begin(), matched_.end(), std::string_view(it.key())) == matched_.end()) {
        // Marshal puts the key in quotes and escapes it, so odd characters in it stay readable in
        // the message.
        return Fail(fmt::format("{}: unknown key {}", record_, Marshal(Json(it.key()))));
      }
    }
  }
  return Ok();
}

Status DecodeJsonTextWith(std::string_view text, Status (*decode)(const Json& value, void* fn), void* fn) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  return decode(*parsed, fn);
}

Result<std::string> MarshalChecked(const Json& value) {
  // Marshal would quietly write null for the values refused here, so the check has to run first.
  if (auto s = CheckValue(value); !s) return Fail(s.error());
  return Marshal(value);
}

}  // namespace talveron::core
