// Reading and writing records kept whole as JSON text in a body column
// (robot tables). Internal to the store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::store::bodies {

// The record's JSON text; fails for values JSON cannot hold.
template <typename T>
core::Result<std::string> Encode(const T& record) {
  return core::MarshalChecked(ToJson(record));
}

template <typename T>
core::Result<T> Decode(std::string_view body) {
  return core::DecodeJsonText<T>(body, [](const core::Json& v, T& out) { return FromJson(v, out); });
}

// The record decoded from the body in the first column of the first row;
// not_found when there is no row.
template <typename T>
core::Result<T> ReadOne(Conn& s, std::string_view sql, const std::vector<Arg>& args,
                        const core::Error& not_found = ErrNotFound) {
  std::string body;
  auto found = s.QueryRow(sql, args, [&](const Row& r) {
    body = r.Text(0);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(not_found);
  return Decode<T>(body);
}

// Every row's body (first column) decoded; stops at the first failure.
template <typename T>
core::Result<std::vector<T>> ReadAll(Conn& s, std::string_view sql, const std::vector<Arg>& args) {
  std::vector<T> out;
  auto st = s.Query(sql, args, [&](const Row& r) -> core::Status {
    auto rec = Decode<T>(r.Text(0));
    if (!rec) return core::Fail(rec.error());
    out.push_back(std::move(*rec));
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace talveron::store::bodies
