/*
 * Checks a server configuration, resolves its request limit and turns it into a key. The three
 * functions keep no state and do not call each other, so ConfigKey neither validates its input nor
 * fills in the default limit.
 */
#include "pkg/mcp/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::mcp {

namespace {

constexpr core::Duration kDefaultTimeout = std::chrono::seconds(30);

}  // namespace

core::Status Validate(const ServerConfig& config) {
  if (config.name.empty()) return core::Fail("MCP server 配置缺少 name");
  if (config.transport == "http" && config.endpoint.empty()) {
    return core::Fail(fmt::format("MCP server {} 使用 http 传输但缺少 endpoint", core::Quote(config.name)));
  }
  if (config.transport == "stdio" && config.command.empty()) {
    return core::Fail(fmt::format("MCP server {} 使用 stdio 传输但缺少 command", core::Quote(config.name)));
  }
  // An empty transport ends up here too, since the checks above apply only to the two exact names.
  if (config.transport != "http" && config.transport != "stdio") {
    return core::Fail(fmt::format("MCP server {} 传输类型 {} 不支持（仅 http|stdio）", core::Quote(config.name),
                                  core::Quote(config.transport)));
  }
  return core::Ok();
}

core::Duration RequestTimeout(const ServerConfig& config) {
  return config.timeout > core::Duration::zero() ? config.timeout : kDefaultTimeout;
}

std::string ConfigKey(const ServerConfig& config) {
  core::Json doc = core::Json::object();
  doc["name"] = config.name;
  doc["transport"] = config.transport;
  doc["endpoint"] = config.endpoint;
  doc["command"] = config.command;
  doc["args"] = config.args.empty() ? core::Json(nullptr) : core::Json(config.args);
  if (config.env.empty()) {
    doc["env"] = nullptr;
  } else {
    // Sorts a copy, so {"B=2","A=1"} and {"A=1","B=2"} both become ["A=1","B=2"] and the caller's
    // configuration stays as it was.
    std::vector<std::string> env = config.env;
    std::sort(env.begin(), env.end());
    doc["env"] = env;
  }
  // The raw value goes in: 0 and 30 s set the same limit but give different keys.
  doc["timeout"] = static_cast<int64_t>(config.timeout.count());
  return core::Sha256Hex(core::Marshal(doc));
}

}  // namespace talveron::mcp
