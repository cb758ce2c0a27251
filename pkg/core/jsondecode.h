// Lenient decoding of JSON objects into records, and a check that a value
// can be written as JSON.
//
// JsonFields reads the keys of one object into record fields: a missing key
// or a null value leaves the field as it is, unknown keys are ignored, and a
// value of the wrong type records the first error, which names the record and
// the key ("json: cannot unmarshal string into RobotExecution.progress of
// type number"). Call Done() at the end to get that error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::core {

class JsonFields {
 public:
  // value must be an object or null (null decodes to nothing).
  JsonFields(const Json& value, std::string_view record);

  JsonFields& Text(std::string_view key, std::string& out);
  JsonFields& Int(std::string_view key, int64_t& out);
  JsonFields& Int(std::string_view key, int& out);
  JsonFields& Bool(std::string_view key, bool& out);
  JsonFields& Number(std::string_view key, std::optional<double>& out);
  // RFC 3339 text; stored as the same instant in UTC.
  JsonFields& Time(std::string_view key, core::Time& out);
  JsonFields& OptTime(std::string_view key, std::optional<core::Time>& out);
  JsonFields& TextList(std::string_view key, std::vector<std::string>& out);
  // A null value gives no list (distinct from an empty list).
  JsonFields& TextList(std::string_view key, std::optional<std::vector<std::string>>& out);
  // A free-form object: out is the object, or null when the key is absent
  // or null.
  JsonFields& Object(std::string_view key, Json& out);
  // A list of free-form objects (null items allowed): out is the list, or
  // null when the key is absent or null.
  JsonFields& ObjectList(std::string_view key, Json& out);

  // A nested record decoded by decode(value, record).
  template <typename T, typename Decode>
  JsonFields& Record(std::string_view key, std::optional<T>& out, Decode decode) {
    const Json* v = Find(key);
    if (!v || !ok()) return *this;
    T rec{};
    if (auto s = decode(*v, rec); !s) {
      Note(s.error());
      return *this;
    }
    out = std::move(rec);
    return *this;
  }
  // A list of nested records; null gives an empty list.
  template <typename T, typename Decode>
  JsonFields& Records(std::string_view key, std::vector<T>& out, Decode decode) {
    const Json* v = Find(key);
    if (!v || !ok()) return *this;
    if (!v->is_array()) {
      Mismatch(key, *v, "array");
      return *this;
    }
    std::vector<T> list;
    list.reserve(v->size());
    for (const auto& item : *v) {
      T rec{};
      if (auto s = decode(item, rec); !s) {
        Note(s.error());
        return *this;
      }
      list.push_back(std::move(rec));
    }
    out = std::move(list);
    return *this;
  }

  // The first error, if any.
  Status Done() const;
  bool ok() const { return !error_.has_value(); }

 private:
  // The value of key, or nullptr when absent or null (or after an error).
  const Json* Find(std::string_view key) const;
  void Mismatch(std::string_view key, const Json& value, std::string_view want);
  void Note(Error err);

  const Json* object_ = nullptr;
  std::string record_;
  std::optional<Error> error_;
};

// Decodes JSON text into a record with decode(value, record). Text that is
// not JSON fails with the parse error.
template <typename T, typename Decode>
Result<T> DecodeJsonText(std::string_view text, Decode decode) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  T rec{};
  if (auto s = decode(*parsed, rec); !s) return Fail(s.error());
  return rec;
}

// Marshal, refusing values JSON cannot hold: non-finite numbers
// ("json: unsupported value: NaN") and binary values that are not raw JSON.
Result<std::string> MarshalChecked(const Json& value);

}  // namespace talveron::core
