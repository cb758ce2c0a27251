// One configured MCP server as the tool catalog passes it, its check and
// the key under which the connection pool shares it.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::mcp {

struct ServerConfig {
  // The server's name; also the namespace of its tools in the catalog.
  std::string name{};
  // "http" or "stdio", compared exactly.
  std::string transport{};
  // URL of the streamable HTTP endpoint (http).
  std::string endpoint{};
  // Program to start (stdio): a path, or a name looked up on PATH.
  std::string command{};
  // Its arguments (stdio).
  std::vector<std::string> args{};
  // Extra environment entries "NAME=value" (stdio); they take precedence
  // over inherited variables of the same name.
  std::vector<std::string> env{};
  // Limit of each request to the server; zero or negative means 30 s.
  core::Duration timeout{0};
};

// Checks the fields a connection needs, in this order: a name, an endpoint
// for http, a command for stdio, a known transport.
core::Status Validate(const ServerConfig& config);

// The limit of one request: timeout, or 30 s when it is zero or negative.
core::Duration RequestTimeout(const ServerConfig& config);

// SHA-256 (64 lower-case hexadecimal digits) over the JSON text of name,
// transport, endpoint, command, args (in their order), env (sorted, so the
// order of the entries does not matter) and timeout in nanoseconds. Equal
// configurations have equal keys.
std::string ConfigKey(const ServerConfig& config);

}  // namespace talveron::mcp
