#include "pkg/httpstream/global_init.h"

#include <curl/curl.h>

#include <string>

namespace talveron::httpstream {

core::Status GlobalInit() {
  // A function-local static: the start runs once, and a second caller waits
  // for the first.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return core::Fail("启动 HTTP 客户端库失败: " + std::string(curl_easy_strerror(code)));
  }
  return core::Ok();
}

}  // namespace talveron::httpstream
