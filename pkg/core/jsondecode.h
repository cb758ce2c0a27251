// The one way records are read from JSON, and a check that a value can be
// written as JSON.
//
// JsonFields reads the keys of one object into record fields: a missing key
// or a null value leaves the field as it is, unknown keys are ignored (unless
// the options refuse them), and a value of the wrong type records the first
// error, which names the record and the key:
//
//   RobotExecution.progress: expected a number, got a string
//   RobotPilot.abilities[2]: expected an object, got the number 7
//   RobotPilot: expected a JSON object, got a list
//   Rec: unknown key "colour"
//
// Call Done() at the end to get that error. Records described by a field
// table (pkg/core/fields.h) are read through this class by the table; hand
// written readers use it directly.
//
// This header needs only the declaration of core::Json; the values handed to
// Custom() and to the nested decoders are complete where pkg/core/json.h is
// included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::core {

class JsonFields {
 public:
  struct Options {
    // Done() fails on the first key of the object that no read asked for.
    bool refuse_unknown_keys = false;
    // A key with no exact match matches an object key that differs only in
    // letter case.
    bool match_keys_ignoring_case = false;
  };

  // value must be an object or null (null decodes to nothing). record names
  // the record in error messages.
  JsonFields(const Json& value, std::string_view record, Options options);
  JsonFields(const Json& value, std::string_view record) : JsonFields(value, record, Options{}) {}

  JsonFields& Text(std::string_view key, std::string& out);
  JsonFields& Int(std::string_view key, int64_t& out);
  JsonFields& Int(std::string_view key, int& out);
  JsonFields& Bool(std::string_view key, bool& out);
  JsonFields& Number(std::string_view key, double& out);
  JsonFields& Number(std::string_view key, std::optional<double>& out);
  // RFC 3339 text; stored as the same instant in UTC.
  JsonFields& Time(std::string_view key, core::Time& out);
  JsonFields& OptTime(std::string_view key, std::optional<core::Time>& out);
  // A list of texts; null items read as "".
  JsonFields& TextList(std::string_view key, std::vector<std::string>& out);
  // A null value gives no list (distinct from an empty list).
  JsonFields& TextList(std::string_view key, std::optional<std::vector<std::string>>& out);
  // A free-form object: out is the object, or null when the key is absent
  // or null.
  JsonFields& Object(std::string_view key, Json& out);
  // A list of free-form objects (null items allowed): out is the list, or
  // null when the key is absent or null.
  JsonFields& ObjectList(std::string_view key, Json& out);
  // Any JSON value, copied as it is.
  JsonFields& Value(std::string_view key, Json& out);

  // Hands the key's value, when present and not null, to read (a callable
  // taking const Json& and returning Status); its error becomes the error.
  template <typename Read>
  JsonFields& Custom(std::string_view key, Read&& read) {
    using Fn = std::remove_reference_t<Read>;
    return CustomErased(
        key, [](const Json& value, void* fn) -> Status { return (*static_cast<Fn*>(fn))(value); },
        const_cast<void*>(static_cast<const void*>(&read)));
  }

  // A nested record decoded by decode(value, record).
  template <typename T, typename Decode>
  JsonFields& Record(std::string_view key, std::optional<T>& out, Decode decode) {
    return Custom(key, [&](const Json& value) -> Status {
      T rec{};
      if (auto s = decode(value, rec); !s) return s;
      out = std::move(rec);
      return Ok();
    });
  }
  // A list of nested records; out is replaced only when every item decodes.
  template <typename T, typename Decode>
  JsonFields& Records(std::string_view key, std::vector<T>& out, Decode decode) {
    std::vector<T> list;
    auto item = [&](const Json& value) -> Status {
      T rec{};
      if (auto s = decode(value, rec); !s) return s;
      list.push_back(std::move(rec));
      return Ok();
    };
    using Fn = decltype(item);
    bool present = EachItem(
        key, [](const Json& value, void* fn) -> Status { return (*static_cast<Fn*>(fn))(value); },
        static_cast<void*>(&item));
    if (present && ok()) out = std::move(list);
    return *this;
  }

  // True when the object has the key with a value other than null.
  bool Has(std::string_view key);

  // The first error, if any; with refuse_unknown_keys also the first key
  // that no read asked for.
  Status Done() const;
  bool ok() const { return !error_.has_value(); }

 private:
  using ErasedRead = Status (*)(const Json& value, void* fn);
  JsonFields& CustomErased(std::string_view key, ErasedRead read, void* fn);
  // Calls read for every item of the key's list; false when the key is
  // absent, null or not a list (the last one is an error).
  bool EachItem(std::string_view key, ErasedRead read, void* fn);

  // The value of key (null included), or nullptr when absent or after an
  // error; notes the key as asked for.
  const Json* Lookup(std::string_view key);
  // The same without null values.
  const Json* Find(std::string_view key);
  void Mismatch(std::string_view key, const Json& value, std::string_view want);
  void ItemMismatch(std::string_view key, size_t index, const Json& value, std::string_view want);
  void Note(Error err);

  const Json* object_ = nullptr;
  std::string record_;
  Options options_;
  std::vector<std::string_view> matched_;  // object keys a read asked for
  std::optional<Error> error_;
};

// Parses text and hands the value to decode; text that is not JSON fails
// with the parse error.
Status DecodeJsonTextWith(std::string_view text, Status (*decode)(const Json& value, void* fn), void* fn);

// Decodes JSON text into a record with decode(value, record).
template <typename T, typename Decode>
Result<T> DecodeJsonText(std::string_view text, Decode decode) {
  T rec{};
  auto step = [&](const Json& value) -> Status { return decode(value, rec); };
  using Fn = decltype(step);
  auto s = DecodeJsonTextWith(
      text, [](const Json& value, void* fn) -> Status { return (*static_cast<Fn*>(fn))(value); },
      static_cast<void*>(&step));
  if (!s) return Fail(s.error());
  return rec;
}

// Marshal, refusing values JSON cannot hold: non-finite numbers
// ("cannot write NaN as JSON") and binary values that are not raw JSON.
Result<std::string> MarshalChecked(const Json& value);

}  // namespace talveron::core
