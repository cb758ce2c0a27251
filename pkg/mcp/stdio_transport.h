// The stdio transport: a child process that reads one JSON message per line
// on its standard input and writes one per line on its standard output.
//
// One thread reads the child's output and hands each line to the sink; it
// is the only thread of the transport and Close joins it. Writes happen on
// the sending thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/unique_fd.h"
#include "pkg/mcp/child_process.h"
#include "pkg/mcp/transport.h"

namespace talveron::mcp {

struct StdioOptions {
  // How long Close lets the child exit by itself after closing its input
  // before its process group is killed.
  core::Duration close_grace = std::chrono::seconds(2);
  // Longest line accepted from the child; a longer one is refused as
  // malformed and skipped.
  size_t max_message_bytes = 64u << 20;
};

class StdioTransport final : public Transport {
 public:
  // Starts the child. Fails when it cannot be started; nothing is left
  // running then.
  static core::Result<std::unique_ptr<StdioTransport>> Spawn(const ChildSpec& child_def, StdioOptions options = {});

  ~StdioTransport() override;

  core::Status Start(MessageSink* sink) override;
  core::Status Send(const core::Context& ctx, std::string_view message, const std::function<bool()>& answered) override
      EXCLUDES(write_mu_);
  bool AnswersOnSend() const override { return false; }
  void Initialized(std::string_view) override {}
  // Closes the child's input, lets it exit within the grace period, kills
  // its process group, reaps it and joins the reading thread. Must not be
  // called from the sink (it runs on the reading thread).
  void Close() override EXCLUDES(write_mu_, close_mu_);

  pid_t Pid() const { return child_->Pid(); }

 private:
  StdioTransport(std::unique_ptr<ChildProcess> child, ChildPipes pipes, core::UniqueFd reader_wake,
                 core::UniqueFd writer_wake, StdioOptions options);

  void ReadLoop();
  void HandleLine(std::string_view line);
  core::Error ClosedError() const;
  // Writes all of data unless ctx ends or the transport closes.
  core::Status WriteAll(const core::Context& ctx, std::string_view data) REQUIRES(write_mu_);

  const StdioOptions options_;
  const std::unique_ptr<ChildProcess> child_;
  const core::UniqueFd stdout_;
  const core::UniqueFd reader_wake_;  // eventfd: stops the reading thread
  const core::UniqueFd writer_wake_;  // eventfd: wakes a blocked write
  MessageSink* sink_ = nullptr;

  core::Mutex write_mu_;
  core::UniqueFd stdin_ GUARDED_BY(write_mu_);
  // A message was cut off by a cancellation: later messages would not be
  // understood, so the input is closed.
  bool input_broken_ GUARDED_BY(write_mu_) = false;

  std::atomic<bool> closing_{false};
  core::Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
  std::thread reader_;
};

}  // namespace talveron::mcp
