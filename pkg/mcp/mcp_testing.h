// Helpers for tests against the small MCP server in testing/mcp_server and
// the reference "everything" server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/log/log.h"
#include "pkg/mcp/child_process.h"
#include "pkg/mcp/config.h"

namespace talveron::mcp::mcptest {

// The Python interpreter and the test server's script.
std::string Python();
std::string ServerScript();

// A stdio configuration running the test server with extra arguments.
ServerConfig StdioServer(std::string name, std::vector<std::string> extra_args = {});

// A child process started by a test, ended with its process group when the
// object goes.
class TestProcess {
 public:
  // Starts child_def and waits up to 20 s until its standard output (or standard
  // error, with child_def.pipe_stderr) has shown marker; output is what it showed
  // up to then.
  static core::Result<std::unique_ptr<TestProcess>> Start(const ChildSpec& child_def, std::string_view marker);
  ~TestProcess();

  pid_t Pid() const { return child_->Pid(); }
  const std::string& Output() const { return output_; }

 private:
  TestProcess(std::unique_ptr<ChildProcess> child, ChildPipes pipes, std::string output)
      : child_(std::move(child)), pipes_(std::move(pipes)), output_(std::move(output)) {}

  std::unique_ptr<ChildProcess> child_;
  ChildPipes pipes_;
  std::string output_;
};

// The test server over HTTP, on a free loopback port; ended with its
// process group when the object goes.
class HttpServer {
 public:
  // sse: answers as event streams instead of JSON bodies.
  static core::Result<std::unique_ptr<HttpServer>> Start(bool sse, std::vector<std::string> extra_args = {});

  const std::string& Endpoint() const { return endpoint_; }
  pid_t Pid() const { return process_->Pid(); }
  ServerConfig Config(std::string name) const;

 private:
  HttpServer(std::unique_ptr<TestProcess> process, std::string endpoint)
      : process_(std::move(process)), endpoint_(std::move(endpoint)) {}

  std::unique_ptr<TestProcess> process_;
  std::string endpoint_;
};

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  void Touch(std::string_view name) const;
  void Remove(std::string_view name) const;
  // Lines in the file (0 when it does not exist).
  int CountLines(std::string_view name) const;
  std::vector<std::string> Lines(std::string_view name) const;

 private:
  std::string path_;
};

// Waits up to limit for the process to end (exited, reaped or not). True
// when it has ended.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A loopback TCP port with nothing listening on it.
int ClosedPort();

// Log lines written to it, for assertions.
class LogCapture : public log::Writer {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable core::Mutex mu_;
  std::vector<std::string> lines_;
};

// Node.js and the installed reference "everything" server's entry script;
// empty when absent.
std::string NodePath();
std::string EverythingEntry();

}  // namespace talveron::mcp::mcptest
