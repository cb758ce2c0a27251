/*
 * Takes a request body through size, blankness, parse and the caller's decode, in that order. The
 * first step to fail writes a 400 and ends the call, so after false the handler must return
 * without answering again. DecodeJSONWith is the same path with the plain reader as its parser.
 */
#include "internal/server/http/handlers/decode.h"

#include <string_view>

#include "internal/server/http/write.h"
#include "pkg/core/json.h"

namespace talveron::server::http::handlers {

namespace {

constexpr std::string_view kBadRequest = "BAD_REQUEST";
constexpr std::string_view kEmptyBody = "请求体不能为空";
constexpr std::string_view kInvalidBody = "请求体不是合法 JSON";

// JSON's white space: what may stand before the first value.
bool OnlyJSONSpace(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

core::JsonFields::Options BodyKeyRules() {
  core::JsonFields::Options options;
  options.refuse_unknown_keys = true;
  options.match_keys_ignoring_case = true;
  return options;
}

bool DecodeJSONWith(ResponseWriter& w, const Request& r, int64_t limit,
                    const std::function<core::Status(const core::Json&)>& decode) {
  // One value from the front of the body, read in place; the rest is left
  // unread.
  return DecodeJSONWithParser(w, r, limit, decode, core::ParseFirstValue);
}

bool DecodeJSONWithParser(ResponseWriter& w, const Request& r, int64_t limit,
                          const std::function<core::Status(const core::Json&)>& decode, BodyParser parse) {
  // Clamped before the cast: -1 cast directly would become the largest uint64_t and lift the
  // limit.
  const uint64_t max = limit < 0 ? 0 : static_cast<uint64_t>(limit);
  if (r.body.size() > max) {
    WriteError(w, 400, kBadRequest, kInvalidBody);
    return false;
  }
  // Follows the size check, so an overlong body of blanks gets the invalid answer, while an empty
  // body gets the empty one even at limit 0.
  if (OnlyJSONSpace(r.body)) {
    WriteError(w, 400, kBadRequest, kEmptyBody);
    return false;
  }
  auto value = parse(r.body);
  if (!value) {
    WriteError(w, 400, kBadRequest, kInvalidBody);
    return false;
  }
  // The error from decode is dropped; the client sees only the shared message.
  if (auto decoded = decode(*value); !decoded) {
    WriteError(w, 400, kBadRequest, kInvalidBody);
    return false;
  }
  return true;
}

}  // namespace talveron::server::http::handlers
