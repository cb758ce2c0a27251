// A session with one configured MCP server, over streamable HTTP or over
// the standard input and output of a child process (stdio).
//
// The client introduces itself as "talveron-server" with the program's
// version, lists the server's tools page by page, calls them and pings the
// server. A connection error seen by any operation marks the client broken
// for good; the pool then replaces it. All operations are safe for
// concurrent use; a closed client stays a valid object whose calls fail.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"
#include "pkg/mcp/config.h"

namespace talveron::mcp {

// One tool as the server lists it.
struct ToolInfo {
  std::string name{};
  // Cut to its first 2048 characters (code points).
  std::string description{};
  // The JSON text of the tool's input schema; empty when it has none.
  std::string input_schema_json{};
};

struct ConnectOptions {
  // stdio: how long Close lets the child exit after closing its input
  // before its process group is killed.
  core::Duration close_grace = std::chrono::seconds(2);
};

class Client {
 public:
  // Checks the configuration (its error is returned unchanged), starts the
  // transport and initialises the protocol within the configuration's
  // request limit, derived from ctx. A stdio child runs in a process group
  // of its own with only the inherited environment names (see child_env.h)
  // and the configured entries; it lives until Close, not until ctx ends.
  // Failures: "连接 MCP server %q 失败: <cause>", and nothing is left
  // running.
  static core::Result<std::shared_ptr<Client>> Connect(const core::Context& ctx, const ServerConfig& config,
                                                       ConnectOptions options = {});

  // Closes the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ServerConfig& Config() const;

  // Every tool of the server in its order, following the page cursors under
  // one request limit. Failures: "列出 MCP server %q 工具失败: <cause>".
  core::Result<std::vector<ToolInfo>> ListTools(const core::Context& ctx);

  // Calls a tool with arguments given as JSON text (empty: none) and
  // returns the text parts of its result joined with "\n", or the JSON text
  // of its structured content when there is no text. Failures: arguments
  // that are not JSON ("工具 %q 参数不是合法 JSON: %q", nothing sent), a
  // failed call ("调用 MCP server %q 工具 %q 失败: <cause>"), a result
  // flagged as an error ("工具 %q 执行失败: <text>").
  core::Result<std::string> CallTool(const core::Context& ctx, std::string_view tool, std::string_view args_json);

  // Asks the server for a sign of life within the request limit.
  core::Status Ping(const core::Context& ctx);

  // Sets the function called when the server announces that its tool list
  // changed; a later call replaces it. It runs on the thread that received
  // the announcement and must neither close this client nor let go of the
  // last reference to it.
  void OnToolsChanged(std::function<void()> callback);

  // Whether a connection error has been seen.
  bool Broken() const;

  // Ends the session, then the stdio child and its process group. Calls in
  // flight fail. Safe to call more than once and from several threads.
  void Close();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talveron::mcp
