// Decoding a request body into a record, with a byte limit and the body
// answers every route shares.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/jsondecode.h"

namespace talveron::server::http::handlers {

// The key rules of request body records: a key the record does not have is
// refused, and a key with no exact match matches one that differs only in
// letter case. A record's FromJson reads its body with these options.
core::JsonFields::Options BodyKeyRules();

// Decodes the first JSON value of the body (what follows it is not read)
// with decode, and returns true. Otherwise answers the request and returns
// false: a body with no value (empty or white space only) 400 BAD_REQUEST
// "请求体不能为空"; a body longer than limit bytes (a negative limit counts
// as 0), one that is not JSON or one that decode refuses 400 BAD_REQUEST
// "请求体不是合法 JSON".
bool DecodeJSONWith(ResponseWriter& w, const Request& r, int64_t limit,
                    const std::function<core::Status(const core::Json&)>& decode);

// Reads the first JSON value of a body; what follows it is not read.
using BodyParser = core::Result<core::Json> (*)(std::string_view body);

// DecodeJSONWith with the body's value read by parse instead of the plain
// JSON reader (for routes that read some values their own way).
bool DecodeJSONWithParser(ResponseWriter& w, const Request& r, int64_t limit,
                          const std::function<core::Status(const core::Json&)>& decode, BodyParser parse);

// DecodeJSONWith into target through its FromJson(const core::Json&, T&).
template <typename T>
bool DecodeJSON(ResponseWriter& w, const Request& r, T& target, int64_t limit) {
  return DecodeJSONWith(w, r, limit, [&target](const core::Json& value) { return FromJson(value, target); });
}

}  // namespace talveron::server::http::handlers
