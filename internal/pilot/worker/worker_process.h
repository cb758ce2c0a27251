// One running skill worker: a Python process that speaks JSON-RPC 2.0 with
// the pilot over its standard input and output, one message per line.
//
// The pilot's calls carry the ids "pilot-1", "pilot-2", ... (a counter per
// worker). Requests and notifications the worker sends wait in a queue of
// 32 and are served one at a time, in arrival order, by the handler of the
// first Run, until that Run's context ends. Every response the worker sends
// carries the number of requests it had sent before it, and a call's result
// reaches its caller only after all of those requests have been handled.
// Once the process has ended, its output is read to the end for at most 2 s;
// what it wrote behind a full queue that no Run serves is dropped at once.
//
// The process ends by Kill, by the end of the context it was started with,
// by its own exit, or when its output breaks the protocol (a line that is
// not a JSON-RPC 2.0 message, a response to no waiting call, a line longer
// than 1 MiB): then the worker is killed and every waiting call fails with
// that reason. After the end every waiting call returns, with the first
// recorded reason, the exit status, or "worker process exited".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/pilot/worker/rpc_message.h"
#include "internal/ports/process/process.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/unique_fd.h"

namespace talveron::pilot::worker {

// Serves one request or notification of the worker: the method name and its
// params object (empty when the worker sent none). A null result is answered
// without "result"; an error is answered {"code": -32020, "message": text}.
using WorkerHandler = std::function<core::Result<core::Json>(const core::Context& ctx, const std::string& method,
                                                             const core::Json& params)>;

// Receives one line of the worker's standard error, without its line end.
using StderrLineHandler = std::function<void(const std::string& line)>;

// The error code of every failed worker request.
inline constexpr int kWorkerRequestErrorCode = -32020;
// The longest line on the worker's standard output, line feed included.
inline constexpr std::size_t kMaxStdoutLine = 1 << 20;
// The longest standard error line handed on; the rest of a longer line is
// dropped while reading goes on.
inline constexpr std::size_t kMaxStderrLine = 64 << 10;
// Worker requests that may wait for service before reading pauses.
inline constexpr std::size_t kRequestQueueCapacity = 32;

// Texts of the reasons a worker ends with.
extern const core::Error ErrStdoutClosed;       // "worker stdout closed before JSON-RPC response"
extern const core::Error ErrStdoutLineTooLong;  // "worker stdout line exceeds 1 MiB"
extern const core::Error ErrProcessExited;      // "worker process exited"

class WorkerProcess {
 public:
  // Starts the program with pipes to its three standard streams and the
  // tasks that read them and wait for its end. The end of ctx terminates
  // the process. Start and pipe failures are returned as they are.
  static core::Result<std::shared_ptr<WorkerProcess>> Launch(const core::Context& ctx,
                                                             const ports::process::Command& command,
                                                             StderrLineHandler on_stderr_line);

  // Kills the process if it still runs and ends every task of the worker.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Waits for the worker's first message, which must be the notification
  // "ready" (never answered). Fails with "worker exited before ready: %w"
  // when the process ends first, "worker first message is %q, expected
  // ready" (the worker is killed), or ctx's error (the caller kills).
  core::Status AwaitReady(const core::Context& ctx) EXCLUDES(mu_);

  // Calls "skill.run" with params; the first Run starts serving the
  // worker's requests with handler under ctx. A result that is not an
  // object fails "worker returned non-object result".
  core::Result<core::Json> Run(const core::Context& ctx, const core::Json& params, WorkerHandler handler) EXCLUDES(mu_);
  // Calls "skill.stop" with {"request": request}. A result that is not an
  // object fails "worker stop returned non-object result".
  core::Result<core::Json> Stop(const core::Context& ctx, const core::Json& request) EXCLUDES(mu_);
  // One call: its result (null when the answer had none), or "worker %s
  // failed: %v" with the method and the message of the worker's error
  // object, the write error, ctx's error, or the reason the worker ended.
  core::Result<core::Json> Call(const core::Context& ctx, std::string_view method, const core::Json& params)
      EXCLUDES(mu_);
  // Calls "worker.shutdown" without params, then closes the worker's
  // standard input whatever the outcome; the call's error.
  core::Status Shutdown(const core::Context& ctx) EXCLUDES(mu_);
  // Closes the worker's standard input, kills its process group and waits
  // until the worker has ended.
  core::Status Kill() EXCLUDES(mu_);

 private:
  using ResponseSlot = std::shared_ptr<std::optional<RpcMessage>>;

  WorkerProcess(std::shared_ptr<ports::process::Tree> tree, core::UniqueFd stdin_fd, core::UniqueFd stdout_fd,
                core::UniqueFd stderr_fd, core::UniqueFd wake_fd);

  void StartTasks(StderrLineHandler on_stderr_line);
  void ReadStdout() EXCLUDES(mu_);
  // Handles one complete line; false when reading must stop.
  bool HandleLine(std::string_view line) EXCLUDES(mu_);
  void ReadStderr(const StderrLineHandler& on_stderr_line);
  void WaitForExit() EXCLUDES(mu_);
  void ServeRequests(const core::Context& ctx, const WorkerHandler& handler) EXCLUDES(mu_);

  core::Status Write(const RpcMessage& message) EXCLUDES(write_mu_);
  void CloseStdin() EXCLUDES(write_mu_);
  // Kills the process group and closes standard input, without waiting.
  core::Status Terminate() EXCLUDES(write_mu_);
  // A protocol failure read from the worker: recorded, handed to every
  // waiting call, and the worker is terminated.
  void FailWorker(const core::Error& err) EXCLUDES(mu_);
  void RecordExitError(const core::Error& err) EXCLUDES(mu_);
  core::Error ExitError() const REQUIRES(mu_);
  // Hands err to every call still waiting for its answer; whether there was
  // any.
  bool FailPending(const core::Error& err) EXCLUDES(mu_);
  void MarkRequestHandled(uint64_t sequence) EXCLUDES(mu_);
  core::Status WaitRequestsHandled(const core::Context& ctx, uint64_t barrier) EXCLUDES(mu_);
  void WakeReaders();
  void NotifyEveryone();

  const std::shared_ptr<ports::process::Tree> tree_;
  const core::UniqueFd stdout_;              // read by the stdout task only
  const core::UniqueFd stderr_;              // read by the stderr task only
  const core::UniqueFd wake_;                // an eventfd; readable once the readers must stop
  std::shared_ptr<void> on_start_ctx_done_;  // terminates the process when the start context ends

  core::Mutex write_mu_;  // one whole line at a time on stdin
  core::UniqueFd stdin_ GUARDED_BY(write_mu_);

  mutable core::Mutex mu_;
  // Waits on the state below, each for its own kind of change (the end of
  // the worker and the end of this object wake all of them).
  std::condition_variable_any queue_cv_;     // requests_ pushed or popped
  std::condition_variable_any call_cv_;      // a response slot filled
  std::condition_variable_any progress_cv_;  // request_handled_ advanced
  std::condition_variable_any end_cv_;       // reader_finished_, reader_held_, server_running_
  std::map<std::string, ResponseSlot> pending_ GUARDED_BY(mu_);
  std::deque<RpcMessage> requests_ GUARDED_BY(mu_);
  uint64_t request_queued_ GUARDED_BY(mu_) = 0;
  uint64_t request_handled_ GUARDED_BY(mu_) = 0;
  std::optional<core::Error> wait_err_ GUARDED_BY(mu_);  // the first reason the worker ended
  bool reader_finished_ GUARDED_BY(mu_) = false;
  bool reader_held_ GUARDED_BY(mu_) = false;     // the stdout task waits for room in the queue
  bool done_ GUARDED_BY(mu_) = false;            // the process ended and its output was read
  bool closing_ GUARDED_BY(mu_) = false;         // the object is going: every task leaves
  bool stop_reading_ GUARDED_BY(mu_) = false;    // the worker has ended: the stdout task leaves
  bool serving_ GUARDED_BY(mu_) = false;         // the request server was started
  bool server_running_ GUARDED_BY(mu_) = false;  // started and not yet returned
  core::CancelFunc cancel_serving_ GUARDED_BY(mu_);
  std::thread server_thread_ GUARDED_BY(mu_);

  std::atomic<uint64_t> next_id_{0};
  std::thread stdout_thread_;
  std::thread stderr_thread_;
  std::thread waiter_thread_;
};

}  // namespace talveron::pilot::worker
