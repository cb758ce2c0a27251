/*
 * Turns DNS-SD answers into talveron-server addresses for the start options. Control runs from
 * ResolveServerByDiscovery, which browses just when both URLs are empty, through
 * DiscoverTalveronServers, which hands each browsed entry to ParseDiscoveredServer and sorts what
 * is left. An announcement that breaks a rule drops out without an error, so a browse that met
 * nothing else ends like one on an empty network. No state is kept between calls; the options are
 * written as the last step, after every check has passed.
 */
#include "internal/robotlauncher/discovery.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/dnssd/service.h"

namespace talveron::robotlauncher {

namespace {
namespace discovery_detail {

constexpr std::string_view kPilotPath = "/ws/pilot";

// A port written as decimal digits: 1..65535; anything else is no port.
std::optional<int> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check is what turns down
  // "90x1" (value 90, end at "x"). A minus sign does parse, and "-5" falls to the range check;
  // "99999999999" overflows int and fails through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > 65535) return std::nullopt;
  return value;
}

// The TXT strings as keys and values; the last of a repeated key counts.
std::map<std::string, std::string> TxtValues(const std::vector<std::string>& txt) {
  std::map<std::string, std::string> values;
  for (const std::string& entry : txt) {
    // The first "=" splits, so a value may hold more of them: "a=b=c" gives key "a" and value
    // "b=c".
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    values[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return values;
}

std::string HostPort(const std::string& host, int port) {
  // A colon in the host means IPv6; the brackets keep its colons apart from the port's, as in
  // "[fd00::2]:8080".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace discovery_detail
}  // namespace

std::optional<DiscoveredServer> ParseDiscoveredServer(const dnssd::ResolvedService& entry) {
  using namespace discovery_detail;
  const auto values = TxtValues(entry.txt);
  // A missing key reads as an empty string, which ParsePort refuses and the display name fallback
  // catches, so absent and empty values act alike below.
  const auto value = [&](const char* key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  if (auto api = values.find("api_version"); api == values.end() || api->second != dnssd::kServerApiVersion) {
    return std::nullopt;
  }
  std::string host;
  if (!entry.ipv4.empty()) {
    host = entry.ipv4.front();
  } else if (!entry.ipv6.empty()) {
    host = entry.ipv6.front();
  } else {
    return std::nullopt;
  }
  int http_port = entry.port;
  if (auto announced = ParsePort(value("http_port"))) http_port = *announced;
  const auto ws_port = ParsePort(value("ws_port"));
  if (http_port <= 0 || !ws_port) return std::nullopt;

  DiscoveredServer server;
  server.id = value("server_id");
  server.display_name = value("display_name");
  if (server.display_name.empty()) server.display_name = entry.name;
  server.http_url = "http://" + HostPort(host, http_port);
  server.ws_url = "ws://" + HostPort(host, *ws_port) + std::string(kPilotPath);
  return server;
}

core::Result<std::vector<DiscoveredServer>> DiscoverTalveronServers(const core::Context& ctx, dnssd::Browser& browser) {
  auto found = browser.Browse(
      ctx, {std::string(dnssd::kServerServiceType), std::string(dnssd::kLocalDomain), kDiscoveryDuration});
  if (!found) return core::Fail(found.error());
  std::vector<DiscoveredServer> servers;
  for (const dnssd::ResolvedService& entry : *found) {
    if (auto server = ParseDiscoveredServer(entry)) servers.push_back(std::move(*server));
  }
  // Stable, so servers with equal display names stay in the order the browser gave them.
  std::stable_sort(servers.begin(), servers.end(), [](const DiscoveredServer& a, const DiscoveredServer& b) {
    return a.display_name < b.display_name;
  });
  return servers;
}

core::Status ResolveServerByDiscovery(const core::Context& ctx, StartOptions& options, dnssd::Browser& browser) {
  const bool has_http = !options.server_http_url.empty();
  const bool has_ws = !options.server_ws_url.empty();
  if (has_http && has_ws) return core::Ok();
  if (has_http || has_ws) return core::Fail("手工指定 Server 时必须同时提供 --server-http 和 --server-ws");

  auto servers = DiscoverTalveronServers(ctx, browser);
  if (!servers) return core::Fail(core::Error::Wrap("发现 Talveron Server", servers.error()));
  if (servers->empty()) return core::Fail("局域网内未发现 Talveron Server，请同时提供 --server-http 和 --server-ws");
  if (servers->size() > 1) {
    std::string listed;
    for (const DiscoveredServer& server : *servers) {
      if (!listed.empty()) listed += ", ";
      listed += fmt::format("{} ({})", server.display_name, server.http_url);
    }
    return core::Fail(fmt::format("发现多个 Talveron Server，请明确指定地址: {}", listed));
  }
  options.server_http_url = servers->front().http_url;
  options.server_ws_url = servers->front().ws_url;
  return core::Ok();
}

}  // namespace talveron::robotlauncher
