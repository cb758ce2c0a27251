// Helpers for tests of the MCP tool catalog against the test MCP server of
// testing/mcp_server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcpregistry/entry.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/log/log.h"
#include "pkg/mcp/mcp_testing.h"

namespace talveron::mcpregistry::testing {

// Log records written to it, for assertions and for waiting on them.
class LogWatch final : public log::Writer {
 public:
  void Write(std::string_view line) override;
  // The records with this message, in order.
  std::vector<core::Json> Records(std::string_view msg) const;
  // Blocks until count records with this message exist; false after limit.
  bool AwaitRecords(std::string_view msg, size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable core::Mutex mu_;
  mutable core::CondVar changed_;
  std::vector<core::Json> records_;
};

// The test server over stdio, listing the tools of a file the test can
// rewrite; its starts are counted and can be made to fail.
class ToolsServer {
 public:
  // tools: the listed tools, a JSON list of {"name", "description",
  // "inputSchema"}.
  ToolsServer(std::string name, const core::Json& tools);

  void SetTools(const core::Json& tools) const;
  ServerSpec Server(std::string risk = "") const;
  // While on, every new start of the server exits at once.
  void FailStarts(bool on) const;
  int Starts() const { return dir_.CountLines("starts"); }

 private:
  std::string name_;
  mcp::mcptest::TempDir dir_;
};

}  // namespace talveron::mcpregistry::testing
