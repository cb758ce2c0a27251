#include "internal/bootstrap/mdns_advertiser.h"

#include <charconv>
#include <string>

#include "pkg/core/text.h"
#include "pkg/dnssd/service.h"

namespace talveron::bootstrap {

namespace {

// Splits "host:port", ":port" or "[host]:port" into its port text; the host
// may be empty but must hold no colon unless it is bracketed.
core::Result<std::string_view> SplitPort(std::string_view addr) {
  auto bad = [&](std::string_view why) { return core::Fail("地址 " + core::Quote(addr) + " " + std::string(why)); };
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad("缺少 ]");
    if (close + 1 == addr.size()) return bad("缺少端口");
    if (addr[close + 1] != ':') return bad("的 ] 之后必须是冒号和端口");
    std::string_view port = addr.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return bad("的端口中含有多余的字符");
    return port;
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("缺少端口");
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return bad("冒号过多（IPv6 地址须写在 [] 中）");
  if (host.find_first_of("[]") != std::string_view::npos) return bad("中的 [ ] 位置不对");
  return addr.substr(colon + 1);
}

}  // namespace

core::Result<int> ListenPort(std::string_view addr) {
  auto port_text = SplitPort(addr);
  if (!port_text) return core::Fail(port_text.error());
  const std::string_view text = *port_text;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
    return core::Fail("无效端口 " + core::Quote(text));
  }
  return port;
}

core::Result<std::unique_ptr<dnssd::Announcement>> StartMDNSAdvertiser(const config::Config& cfg,
                                                                       dnssd::Announcer& announcer,
                                                                       const HostNameFunc& host_name) {
  auto http_port = ListenPort(cfg.Server.HTTPAddr);
  if (!http_port) return core::Fail(core::Error::Wrap("解析 HTTP 监听端口", http_port.error()));
  auto ws_port = ListenPort(cfg.Server.WSAddr);
  if (!ws_port) return core::Fail(core::Error::Wrap("解析 WS 监听端口", ws_port.error()));
  // The daemon puts its own host name in the SRV record; without a host
  // name of this machine there is nothing to announce.
  auto host = host_name();
  if (!host) return core::Fail(host.error());
  const dnssd::Service service =
      dnssd::ServerService(*host, static_cast<uint16_t>(*http_port), static_cast<uint16_t>(*ws_port));
  return announcer.Announce(service);
}

}  // namespace talveron::bootstrap
