// Records described once: a field table beside each record's struct, from
// which the JSON form (both ways) and, in the store, row reading, the column
// list and INSERT statements are derived (internal/store/record_rows.h).
//
//   struct Probe {
//     std::string id;
//     std::string owner_id;           // column "owner"
//     std::string note;               // left out of JSON when empty
//     std::string source_id;          // never part of the JSON form
//     int64_t revision = 0;
//     core::Json payload;             // raw JSON column, JSON object
//     core::Time created_at;
//     std::optional<core::Time> ended_at;
//   };
//   inline constexpr auto kProbeFields = core::Fields<Probe>(
//       "Probe",
//       core::Field("id", &Probe::id),
//       core::Field("owner_id", &Probe::owner_id).Column("owner"),
//       core::Field("note", &Probe::note).OmitEmpty(),
//       core::Field("source_id", &Probe::source_id).NoJson(),
//       core::Field("revision", &Probe::revision),
//       core::Field("payload", &Probe::payload).Object(),
//       core::Field("created_at", &Probe::created_at),
//       core::Field("ended_at", &Probe::ended_at));
//
//   // In the record's .cpp (which includes pkg/core/json.h):
//   core::Json ToJson(const Probe& p) { return kProbeFields.ToJson(p); }
//   core::Status FromJson(const core::Json& v, Probe& p) { return kProbeFields.FromJson(v, p); }
//
// A field's name is its JSON key and its column; Column() names another
// column, NoColumn() and NoJson() leave it out of the row or of the JSON form.
// Keys are written in table order.
//
// Writing JSON, by member type: texts, whole numbers, booleans and numbers as
// themselves; core::Time as RFC 3339 text with nanoseconds; core::Json as it
// is (a raw value, core::RawJSON, is embedded as its own text); lists of texts
// as lists; a record type with its own ToJson (found by argument-dependent
// lookup) as that, and lists of such records as lists. An unset
// std::optional<core::Time> is always left out; other unset optionals are
// written as null. OmitEmpty() leaves a field out when it is empty: "", 0,
// false, the zero time, an unset optional, an empty list, and for core::Json
// null, an empty object or list and an empty raw value; a nested record is
// never empty. OmitWhen(pred) leaves it out when pred(member) is true.
//
// Reading JSON goes through core::JsonFields (pkg/core/jsondecode.h): a
// missing key or null keeps the field, unknown keys are ignored unless the
// options refuse them, a value of the wrong type fails naming the record and
// the key. A core::Json member takes any value unless Object() or
// ObjectList() narrow it; nested records are read with their own FromJson.
//
// Hooks for the odd fields:
//   Via<W>(to, from): the member is written and read (JSON and row) as the
//     supported type W: to(member) gives W, from(W, member) stores it back.
//   JsonHooks(write, read): the JSON value of the member is write(member) and
//     reading calls read(value, member); the functions are defined where
//     pkg/core/json.h is included.
//
// This header declares core::Json only; use the JSON operations of a table
// where pkg/core/json.h is included.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/timeutil.h"

namespace talveron::core {

// How a core::Json member is read from JSON.
enum class JsonShape : std::uint8_t {
  kAny,         // any value, copied as it is
  kObject,      // an object
  kObjectList,  // a list of objects (null items allowed)
};

// One field of a record T: member type M, written and read as W (M unless a
// Via hook converts); kJsonHooks when JsonHooks gives its JSON form.
template <typename T, typename M, typename W = M, bool kJsonHooks = false>
class FieldDef {
 public:
  using Record = T;
  using Member = M;
  using Wire = W;
  static constexpr bool kHasJsonHooks = kJsonHooks;
  using ToWireFn = W (*)(const M&);
  using FromWireFn = void (*)(W, M&);
  using WriteJsonFn = Json (*)(const M&);
  using ReadJsonFn = Status (*)(const Json&, M&);
  using OmitFn = bool (*)(const M&);

  constexpr FieldDef(std::string_view name, M T::* member) : key_(name), column_(name), member_(member) {}

  // The column, when it differs from the JSON key.
  constexpr FieldDef Column(std::string_view column) const {
    FieldDef f = *this;
    f.column_ = column;
    return f;
  }
  // Not a column (JSON only).
  constexpr FieldDef NoColumn() const { return Column({}); }
  // Not part of the JSON form (row only).
  constexpr FieldDef NoJson() const {
    FieldDef f = *this;
    f.key_ = {};
    return f;
  }
  constexpr FieldDef OmitEmpty() const {
    FieldDef f = *this;
    f.omit_empty_ = true;
    return f;
  }
  constexpr FieldDef OmitWhen(OmitFn pred) const {
    FieldDef f = *this;
    f.omit_when_ = pred;
    return f;
  }
  // A core::Json member read from JSON only as an object.
  constexpr FieldDef Object() const { return Shape(JsonShape::kObject); }
  // A core::Json member read from JSON only as a list of objects.
  constexpr FieldDef ObjectList() const { return Shape(JsonShape::kObjectList); }

  template <typename V>
  constexpr FieldDef<T, M, V, kJsonHooks> Via(V (*to)(const M&), void (*from)(V, M&)) const {
    static_assert(std::is_same_v<W, M>, "a field converts through one Via only");
    FieldDef<T, M, V, kJsonHooks> f(*this);
    f.to_wire_ = to;
    f.from_wire_ = from;
    return f;
  }
  constexpr FieldDef<T, M, W, true> JsonHooks(WriteJsonFn write, ReadJsonFn read) const {
    FieldDef<T, M, W, true> f(*this);
    f.to_wire_ = to_wire_;
    f.from_wire_ = from_wire_;
    f.write_json_ = write;
    f.read_json_ = read;
    return f;
  }

  // The JSON key ("" when not in JSON) and the column ("" when none).
  constexpr std::string_view key() const { return key_; }
  constexpr std::string_view column() const { return column_; }
  constexpr M T::* member() const { return member_; }
  constexpr bool omit_empty() const { return omit_empty_; }
  constexpr OmitFn omit_when() const { return omit_when_; }
  constexpr JsonShape shape() const { return shape_; }
  constexpr WriteJsonFn write_json() const { return write_json_; }
  constexpr ReadJsonFn read_json() const { return read_json_; }

  // The member's value as W.
  W ToWire(const T& rec) const {
    if constexpr (std::is_same_v<W, M>) {
      return rec.*member_;
    } else {
      return to_wire_(rec.*member_);
    }
  }
  // Stores a W value into the member.
  void FromWire(W value, T& rec) const {
    if constexpr (std::is_same_v<W, M>) {
      rec.*member_ = std::move(value);
    } else {
      from_wire_(std::move(value), rec.*member_);
    }
  }

 private:
  template <typename, typename, typename, bool>
  friend class FieldDef;

  // Copies the common settings of another form of the same field.
  template <typename V, bool kHooks>
  constexpr explicit FieldDef(const FieldDef<T, M, V, kHooks>& other)
      : key_(other.key_),
        column_(other.column_),
        member_(other.member_),
        omit_empty_(other.omit_empty_),
        omit_when_(other.omit_when_),
        shape_(other.shape_),
        write_json_(other.write_json_),
        read_json_(other.read_json_) {}

  constexpr FieldDef Shape(JsonShape shape) const {
    static_assert(std::is_same_v<W, Json>, "Object() and ObjectList() apply to core::Json members");
    FieldDef f = *this;
    f.shape_ = shape;
    return f;
  }

  std::string_view key_;
  std::string_view column_;
  M T::* member_;
  bool omit_empty_ = false;
  OmitFn omit_when_ = nullptr;
  JsonShape shape_ = JsonShape::kAny;
  WriteJsonFn write_json_ = nullptr;
  ReadJsonFn read_json_ = nullptr;
  ToWireFn to_wire_ = nullptr;
  FromWireFn from_wire_ = nullptr;
};

// A field named name (JSON key and column) for member.
template <typename T, typename M>
constexpr FieldDef<T, M> Field(std::string_view name, M T::* member) {
  return FieldDef<T, M>(name, member);
}

namespace fields_detail {

template <typename X>
struct IsOptional : std::false_type {};
template <typename X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <typename X>
struct IsVector : std::false_type {};
template <typename X>
struct IsVector<std::vector<X>> : std::true_type {};
template <typename X>
struct IsFieldDef : std::false_type {};
template <typename T, typename M, typename W, bool kHooks>
struct IsFieldDef<FieldDef<T, M, W, kHooks>> : std::true_type {};

// U, made dependent on X so that template code names a complete Json only
// where it is instantiated.
template <typename X, typename U>
struct Dependent {
  using type = U;
};

// Out-of-line JSON building (fields.cpp). slot is a null value inside the
// object or list being written.
void MakeObject(Json& out);
Json& Slot(Json& object, std::string_view key);
Json& AppendSlot(Json& list);
void MakeList(Json& slot);
void Assign(Json& slot, const std::string& value);
void Assign(Json& slot, std::int64_t value);
void AssignBool(Json& slot, bool value);
void AssignNumber(Json& slot, double value);
void Assign(Json& slot, const Time& value);
void Assign(Json& slot, const Json& value);
void AssignMoved(Json& slot, Json&& value);

}  // namespace fields_detail

// True for the "empty" values of the omit-when-empty rule (pkg/core/json.h).
bool IsEmptyJson(const Json& value);

namespace fields_detail {

template <typename W>
void WriteValue(Json& slot, const W& value) {
  if constexpr (std::is_same_v<W, std::string>) {
    Assign(slot, value);
  } else if constexpr (std::is_same_v<W, bool>) {
    AssignBool(slot, value);
  } else if constexpr (std::is_integral_v<W>) {
    Assign(slot, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<W>) {
    AssignNumber(slot, static_cast<double>(value));
  } else if constexpr (std::is_same_v<W, Time>) {
    Assign(slot, value);
  } else if constexpr (std::is_same_v<W, Json>) {
    Assign(slot, value);
  } else if constexpr (IsOptional<W>::value) {
    if (value) WriteValue(slot, *value);  // unset stays null
  } else if constexpr (IsVector<W>::value) {
    MakeList(slot);
    for (const auto& item : value) WriteValue(AppendSlot(slot), item);
  } else {
    AssignMoved(slot, ToJson(value));  // a record with its own JSON form
  }
}

template <typename W>
bool IsEmpty(const W& value) {
  if constexpr (std::is_same_v<W, std::string>) {
    return value.empty();
  } else if constexpr (std::is_arithmetic_v<W>) {
    return value == W{};
  } else if constexpr (std::is_same_v<W, Time>) {
    return value.IsZero();
  } else if constexpr (std::is_same_v<W, Json>) {
    return IsEmptyJson(value);
  } else if constexpr (IsOptional<W>::value) {
    return !value.has_value();
  } else if constexpr (IsVector<W>::value) {
    return value.empty();
  } else {
    return false;
  }
}

template <typename F>
void WriteField(const F& field, const typename F::Record& rec, Json& out) {
  using W = typename F::Wire;
  if (field.key().empty()) return;
  const auto& member = rec.*field.member();
  if (field.omit_when() && field.omit_when()(member)) return;
  if constexpr (F::kHasJsonHooks) {
    auto value = field.write_json()(member);
    if (field.omit_empty() && IsEmptyJson(value)) return;
    AssignMoved(Slot(out, field.key()), std::move(value));
  } else if constexpr (std::is_same_v<W, typename F::Member>) {
    if constexpr (std::is_same_v<W, std::optional<Time>>) {
      if (!member) return;
    }
    if (field.omit_empty() && IsEmpty(member)) return;
    WriteValue(Slot(out, field.key()), member);
  } else {
    W value = field.ToWire(rec);
    if constexpr (std::is_same_v<W, std::optional<Time>>) {
      if (!value) return;
    }
    if (field.omit_empty() && IsEmpty(value)) return;
    WriteValue(Slot(out, field.key()), value);
  }
}

template <typename W>
void ReadValue(JsonFields& f, std::string_view key, JsonShape shape, W& out) {
  if constexpr (std::is_same_v<W, std::string> || std::is_same_v<W, std::int64_t> || std::is_same_v<W, int>) {
    if constexpr (std::is_same_v<W, std::string>) {
      f.Text(key, out);
    } else {
      f.Int(key, out);
    }
  } else if constexpr (std::is_same_v<W, bool>) {
    f.Bool(key, out);
  } else if constexpr (std::is_same_v<W, double> || std::is_same_v<W, std::optional<double>>) {
    f.Number(key, out);
  } else if constexpr (std::is_same_v<W, Time>) {
    f.Time(key, out);
  } else if constexpr (std::is_same_v<W, std::optional<Time>>) {
    f.OptTime(key, out);
  } else if constexpr (std::is_same_v<W, std::vector<std::string>> ||
                       std::is_same_v<W, std::optional<std::vector<std::string>>>) {
    f.TextList(key, out);
  } else if constexpr (std::is_same_v<W, Json>) {
    switch (shape) {
      case JsonShape::kObject:
        f.Object(key, out);
        break;
      case JsonShape::kObjectList:
        f.ObjectList(key, out);
        break;
      default:
        f.Value(key, out);
        break;
    }
  } else if constexpr (std::is_arithmetic_v<W>) {
    static_assert(!std::is_arithmetic_v<W>, "whole numbers are int or int64_t members; other numbers are double");
  } else if constexpr (IsVector<W>::value) {
    using Item = typename W::value_type;
    f.Records(key, out, [](const typename Dependent<Item, Json>::type& v, Item& item) { return FromJson(v, item); });
  } else if constexpr (IsOptional<W>::value) {
    using Inner = typename W::value_type;
    if constexpr (std::is_same_v<Inner, std::string> || std::is_integral_v<Inner>) {
      if (!f.Has(key)) return;
      Inner value{};
      ReadValue(f, key, shape, value);
      if (f.ok()) out = std::move(value);
    } else {
      f.Record(key, out, [](const typename Dependent<Inner, Json>::type& v, Inner& rec) { return FromJson(v, rec); });
    }
  } else {
    std::optional<W> rec;
    f.Record(key, rec, [](const typename Dependent<W, Json>::type& v, W& r) { return FromJson(v, r); });
    if (rec) out = std::move(*rec);
  }
}

template <typename F>
void ReadField(JsonFields& f, const F& field, typename F::Record& rec) {
  using W = typename F::Wire;
  if (field.key().empty()) return;
  auto& member = rec.*field.member();
  if constexpr (F::kHasJsonHooks) {
    auto read = field.read_json();
    f.Custom(field.key(), [&](const typename Dependent<W, Json>::type& v) { return read(v, member); });
  } else if constexpr (std::is_same_v<W, typename F::Member>) {
    ReadValue(f, field.key(), field.shape(), member);
  } else {
    if (!f.Has(field.key())) return;
    W value{};
    ReadValue(f, field.key(), field.shape(), value);
    if (f.ok()) field.FromWire(std::move(value), rec);
  }
}

}  // namespace fields_detail

// The fields of record T in their order.
template <typename T, typename... Fs>
class FieldTable {
 public:
  using Record = T;

  constexpr FieldTable(std::string_view name, Fs... fields) : name_(name), fields_(fields...) {}

  // The record's name in error messages.
  constexpr std::string_view name() const { return name_; }
  // Calls fn(field) for every field in order.
  template <typename Fn>
  constexpr void ForEach(Fn&& fn) const {
    std::apply([&](const auto&... field) { (fn(field), ...); }, fields_);
  }

  // The JSON form of rec.
  template <typename J = Json>
  J ToJson(const T& rec) const {
    J out;
    fields_detail::MakeObject(out);
    ForEach([&](const auto& field) { fields_detail::WriteField(field, rec, out); });
    return out;
  }
  // Reads the keys of value into out (see the top of this header).
  Status FromJson(const Json& value, T& out, JsonFields::Options options = {}) const {
    JsonFields f(value, name_, options);
    ForEach([&](const auto& field) { fields_detail::ReadField(f, field, out); });
    return f.Done();
  }

 private:
  std::string_view name_;
  std::tuple<Fs...> fields_;
};

// The table of record T, named name in error messages.
template <typename T, typename... Fs>
constexpr FieldTable<T, Fs...> Fields(std::string_view name, Fs... fields) {
  static_assert((fields_detail::IsFieldDef<Fs>::value && ...), "every entry of a field table is a core::Field");
  static_assert((std::is_same_v<typename Fs::Record, T> && ...), "every field belongs to the table's record");
  return FieldTable<T, Fs...>(name, fields...);
}

}  // namespace talveron::core
