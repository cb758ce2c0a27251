#include "internal/server/http/body.h"

#include "pkg/core/json.h"

namespace talveron::server::http {

core::Result<core::Json> ReadJSONBody(const Request& r) {
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) return core::Fail("请求体为空");
  // Read in place: a body may be as large as the listener allows.
  auto value = core::ParseFirstValue(r.body);
  if (!value) return core::Fail("请求体不是合法 JSON");
  return std::move(*value);
}

}  // namespace talveron::server::http
