/*
 * Supports catalog tests with a log sink that can be searched and a stdio server definition whose
 * tools come from a file. Log lines are parsed and stored under one lock, and each new one wakes
 * AwaitRecords to count again. The server side is steered through files in a temporary directory,
 * whose path goes onto the server's command line.
 */
#include "internal/mcpregistry/registry_testing.h"

#include <cstdio>
#include <fstream>

#include "pkg/core/mutex.h"

namespace talveron::mcpregistry::testing {

void LogWatch::Write(std::string_view line) {
  auto record = core::Parse(line);
  {
    core::MutexLock lock(mu_);
    // A line that does not parse is kept as a JSON string; the is_object checks then skip it, so
    // it matches no message.
    records_.push_back(record ? *record : core::Json(std::string(line)));
  }
  changed_.NotifyAll();
}

std::vector<core::Json> LogWatch::Records(std::string_view msg) const {
  core::MutexLock lock(mu_);
  std::vector<core::Json> out;
  for (const auto& r : records_) {
    if (r.is_object() && r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

bool LogWatch::AwaitRecords(std::string_view msg, size_t count, std::chrono::milliseconds limit) const {
  core::MutexLock lock(mu_);
  return changed_.WaitFor(lock, limit, [&]() REQUIRES(mu_) {
    size_t n = 0;
    for (const auto& r : records_) n += r.is_object() && r.value("msg", "") == msg ? 1 : 0;
    return n >= count;
  });
}

ToolsServer::ToolsServer(std::string name, const core::Json& tools) : name_(std::move(name)) { SetTools(tools); }

void ToolsServer::SetTools(const core::Json& tools) const {
  // Written whole under another name first, so that a listing never reads
  // half a file.
  const std::string tmp = dir_.File("tools.json.new");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(tmp) << core::Marshal(tools);
  std::rename(tmp.c_str(), dir_.File("tools.json").c_str());
}

ServerSpec ToolsServer::Server(std::string risk) const {
  ServerSpec server_def;
  server_def.config =
      mcp::mcptest::StdioServer(name_, {"--tools-file", dir_.File("tools.json"), "--state-dir", dir_.Path()});
  server_def.risk = std::move(risk);
  return server_def;
}

void ToolsServer::FailStarts(bool on) const {
  if (on) {
    dir_.Touch("fail");
  } else {
    dir_.Remove("fail");
  }
}

}  // namespace talveron::mcpregistry::testing
