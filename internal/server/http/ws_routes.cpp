/*
 * Keeps WebSocket endpoints in a map keyed by exact path: Add checks and fills it, Find and Paths
 * read it.
 */
#include "internal/server/http/ws_routes.h"

namespace talveron::server::http {

core::Status WsRoutes::Add(std::string path, std::shared_ptr<WsEndpoint> endpoint) {
  if (!path.starts_with('/')) return core::Fail("WebSocket 路径必须以 / 开头: " + path);
  if (!endpoint) return core::Fail("WebSocket 路径 " + path + " 缺少处理端点");
  // Tested before the move below, while path can still go into the message; emplace alone would
  // silently keep the first endpoint.
  if (routes_.contains(path)) return core::Fail("WebSocket 路径重复注册: " + path);
  routes_.emplace(std::move(path), std::move(endpoint));
  return core::Ok();
}

std::shared_ptr<WsEndpoint> WsRoutes::Find(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : it->second;
}

std::vector<std::string> WsRoutes::Paths() const {
  std::vector<std::string> out;
  for (const auto& [p, e] : routes_) out.push_back(p);
  return out;
}

}  // namespace talveron::server::http
