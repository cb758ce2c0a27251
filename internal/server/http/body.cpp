#include "internal/server/http/body.h"

#include <sstream>

#include "pkg/core/json.h"

namespace talveron::server::http {

core::Result<core::Json> ReadJSONBody(const Request& r) {
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) return core::Fail("请求体为空");
  std::istringstream in(r.body);
  core::Json value;
  try {
    in >> value;  // reads one value and leaves the rest
  } catch (const std::exception&) {
    return core::Fail("请求体不是合法 JSON");
  }
  return value;
}

}  // namespace talveron::server::http
