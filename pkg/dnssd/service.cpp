/*
 * Builds the announced record from a host name and two ports; ServerService settles the instance
 * name first and passes that same name to ServerTxt, so the TXT strings match it after a fallback
 * too.
 */
#include "pkg/dnssd/service.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::dnssd {

std::string ServerInstanceName(std::string_view host_name) {
  // The trimmed text only decides on the fallback; a name such as " vm " keeps its spaces.
  if (core::TrimUnicodeSpace(host_name).empty()) return std::string(kFallbackInstanceName);
  return std::string(host_name);
}

std::vector<std::string> ServerTxt(std::string_view instance_name, uint16_t http_port, uint16_t ws_port) {
  std::string name(instance_name);
  return {
      "server_id=" + name,
      "display_name=" + name,
      "api_version=" + std::string(kServerApiVersion),
      "http_port=" + std::to_string(http_port),
      "ws_port=" + std::to_string(ws_port),
  };
}

Service ServerService(std::string_view host_name, uint16_t http_port, uint16_t ws_port) {
  Service s;
  s.type = std::string(kServerServiceType);
  s.domain = std::string(kLocalDomain);
  s.name = ServerInstanceName(host_name);
  s.port = http_port;
  s.txt = ServerTxt(s.name, http_port, ws_port);
  return s;
}

core::Result<std::string> OsHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer's last byte stays out of the call, so the text is terminated even if the
  // name fills the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return core::Fail(core::Error::Wrap("读取主机名失败", core::Error::New(core::ErrnoText(errno))));
  }
  return std::string(buf);
}

}  // namespace talveron::dnssd
