#include "internal/pilot/worker/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/ports/platform/platform.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::pilot::worker {

const core::Error ErrStdoutClosed = core::Error::New("worker stdout closed before JSON-RPC response");
const core::Error ErrStdoutLineTooLong = core::Error::New("worker stdout line exceeds 1 MiB");
const core::Error ErrProcessExited = core::Error::New("worker process exited");

namespace {

// How long the worker's output may stay open after its process group was
// killed at its exit (only a process that left the group can hold it).
constexpr auto kOutputGrace = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 64 << 10;

// write(2) that turns a closed pipe into EPIPE without a SIGPIPE reaching
// the process: the signal is blocked on this thread for the call and a
// SIGPIPE raised by it is taken off again.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

struct Pipe {
  core::UniqueFd read;
  core::UniqueFd write;
};

core::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(ports::platform::SysError("pipe", errno));
  return Pipe{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

// Waits until fd is readable or wake is set: true for fd.
bool WaitReadable(int fd, int wake) {
  for (;;) {
    pollfd polled[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(polled, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read report the problem
    }
    if (polled[1].revents != 0) return false;
    if (polled[0].revents != 0) return true;
  }
}

// The text of the "message" member of a worker's error object, as "%v"
// prints it.
std::string ErrorMessageText(const core::Json& error) {
  auto it = error.find("message");
  if (it == error.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return core::Marshal(*it);
}

RpcMessage ErrorResponse(const std::string& text) {
  RpcMessage message;
  core::Json error = core::Json::object();
  error["message"] = text;
  message.error = std::move(error);
  return message;
}

}  // namespace

core::Result<std::shared_ptr<WorkerProcess>> WorkerProcess::Launch(const core::Context& ctx,
                                                                   const ports::process::Command& command,
                                                                   StderrLineHandler on_stderr_line) {
  auto in = MakePipe();
  if (!in) return core::Fail(in.error());
  auto out = MakePipe();
  if (!out) return core::Fail(out.error());
  auto err = MakePipe();
  if (!err) return core::Fail(err.error());
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return core::Fail(ports::platform::SysError("eventfd", errno));
  core::UniqueFd wake_fd(wake);

  ports::process::Command cmd = command;
  cmd.stdin_fd = in->read.Get();
  cmd.stdout_fd = out->write.Get();
  cmd.stderr_fd = err->write.Get();
  auto started = ports::process::Start(cmd);
  // The child holds its own copies of its ends.
  in->read.Reset();
  out->write.Reset();
  err->write.Reset();
  if (!started) return core::Fail(started.error());

  std::shared_ptr<WorkerProcess> process(new WorkerProcess(*started, std::move(in->write), std::move(out->read),
                                                           std::move(err->read), std::move(wake_fd)));
  try {
    process->StartTasks(std::move(on_stderr_line));
  } catch (const std::system_error& e) {
    (void)process->Terminate();  // the start failure is what the caller needs to know
    return core::Fail(fmt::format("启动 worker 任务失败: {}", e.what()));
  }
  // The start context bounds the life of the process. Only the tree is
  // killed here, so the callback never waits for the worker's tasks.
  std::shared_ptr<ports::process::Tree> tree = *started;
  process->on_start_ctx_done_ = ctx.OnDone([tree] { (void)tree->Kill(); });  // an ended group is no failure
  return process;
}

WorkerProcess::WorkerProcess(std::shared_ptr<ports::process::Tree> tree, core::UniqueFd stdin_fd,
                             core::UniqueFd stdout_fd, core::UniqueFd stderr_fd, core::UniqueFd wake_fd)
    : tree_(std::move(tree)),
      stdout_(std::move(stdout_fd)),
      stderr_(std::move(stderr_fd)),
      wake_(std::move(wake_fd)),
      stdin_(std::move(stdin_fd)) {}

void WorkerProcess::StartTasks(StderrLineHandler on_stderr_line) {
  stdout_thread_ = std::thread([this] { ReadStdout(); });
  stderr_thread_ = std::thread([this, handler = std::move(on_stderr_line)] { ReadStderr(handler); });
  waiter_thread_ = std::thread([this] { WaitForExit(); });
}

WorkerProcess::~WorkerProcess() {
  on_start_ctx_done_.reset();
  if (waiter_thread_.joinable()) (void)Kill();  // the worker's end is all that matters here
  std::thread server;
  {
    core::MutexLock lock(mu_);
    closing_ = true;
    if (cancel_serving_) cancel_serving_();
    server = std::move(server_thread_);
  }
  NotifyEveryone();
  WakeReaders();
  if (server.joinable()) server.join();
  if (stdout_thread_.joinable()) stdout_thread_.join();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  if (waiter_thread_.joinable()) waiter_thread_.join();
  (void)tree_->Close();  // Close never fails
}

void WorkerProcess::NotifyEveryone() {
  queue_cv_.notify_all();
  call_cv_.notify_all();
  progress_cv_.notify_all();
  end_cv_.notify_all();
}

void WorkerProcess::WakeReaders() {
  const uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

// ---------------------------------------------------------------------------
// Reading the worker.

void WorkerProcess::ReadStdout() {
  std::string buffer;  // the unfinished line; grows only as long lines need
  std::vector<char> chunk(kReadChunk);
  std::optional<core::Error> failure;
  bool stopped = false;
  for (;;) {
    if (!WaitReadable(stdout_.Get(), wake_.Get())) {
      stopped = true;
      break;
    }
    const ssize_t n = ::read(stdout_.Get(), chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) failure = ports::platform::SysError("read worker stdout", errno);
    if (n <= 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    bool keep_reading = true;
    while (keep_reading && !data.empty()) {
      const std::size_t feed = data.find('\n');
      if (feed == std::string_view::npos) {
        buffer.append(data);
        // Without its line feed the line is already longer than allowed.
        if (buffer.size() >= kMaxStdoutLine) failure = ErrStdoutLineTooLong;
        break;
      }
      if (buffer.size() + feed + 1 > kMaxStdoutLine) {
        failure = ErrStdoutLineTooLong;
        break;
      }
      if (buffer.empty()) {
        keep_reading = HandleLine(data.substr(0, feed));
      } else {
        buffer.append(data.substr(0, feed));
        keep_reading = HandleLine(buffer);
        buffer.clear();
      }
      data.remove_prefix(feed + 1);
    }
    if (failure) break;
    if (!keep_reading) {
      stopped = true;
      break;
    }
  }
  if (failure) {
    FailWorker(*failure);
  } else if (!stopped && (buffer.empty() || HandleLine(buffer))) {
    // The end of the output (a last line without its line feed still
    // counts): every waiting call learns that no answer comes.
    if (FailPending(ErrStdoutClosed)) RecordExitError(ErrStdoutClosed);
  }
  {
    core::MutexLock lock(mu_);
    reader_finished_ = true;
  }
  end_cv_.notify_all();
}

bool WorkerProcess::HandleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto decoded = DecodeRpcMessage(line);
  if (!decoded) {
    FailWorker(decoded.error());
    return false;
  }
  RpcMessage message = std::move(*decoded);
  if (message.IsCall()) {
    {
      core::MutexLock lock(mu_);
      auto may_go_on = [&]() REQUIRES(mu_) {
        return requests_.size() < kRequestQueueCapacity || closing_ || stop_reading_;
      };
      if (!may_go_on()) {
        // The end of the worker waits for this reader: it learns that the
        // reader now depends on someone making room.
        reader_held_ = true;
        end_cv_.notify_all();
        queue_cv_.wait(lock, may_go_on);
        reader_held_ = false;
      }
      if (requests_.size() >= kRequestQueueCapacity) return false;
      message.request_sequence = ++request_queued_;
      requests_.push_back(std::move(message));
    }
    queue_cv_.notify_all();
    return true;
  }
  const std::string key = RpcIdKey(message.id);
  bool known = false;
  {
    core::MutexLock lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) {
      known = true;
      message.request_barrier = request_queued_;
      // A second answer to one call is dropped; the first one counts.
      if (!it->second->has_value()) *it->second = std::move(message);
    }
  }
  if (!known) {
    FailWorker(core::Error::New("worker returned unknown response id " + key));
    return false;
  }
  call_cv_.notify_all();
  return true;
}

void WorkerProcess::ReadStderr(const StderrLineHandler& on_stderr_line) {
  std::string line;
  bool dropping = false;  // the rest of a line longer than kMaxStderrLine
  auto hand_on = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (on_stderr_line) on_stderr_line(line);
    line.clear();
  };
  char chunk[16 << 10];
  for (;;) {
    if (!WaitReadable(stderr_.Get(), wake_.Get())) return;
    const ssize_t n = ::read(stderr_.Get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t feed = data.find('\n');
      std::string_view piece = data.substr(0, feed);
      if (!dropping) {
        const std::size_t room = kMaxStderrLine - line.size();
        line.append(piece.substr(0, room));
        if (piece.size() > room) {
          hand_on();
          dropping = true;
        }
      }
      if (feed == std::string_view::npos) break;
      if (!dropping) hand_on();
      dropping = false;
      data.remove_prefix(feed + 1);
    }
  }
  if (!line.empty() && !dropping) hand_on();
}

void WorkerProcess::WaitForExit() {
  auto exited = tree_->Wait(core::Context::Background());
  (void)tree_->Kill();  // what the worker left running in its group; an empty group is no failure
  {
    core::MutexLock lock(mu_);
    // The output is read to its end, for at most kOutputGrace. A reader
    // held by a full queue that no server drains cannot go on at all: the
    // worker that filled it is gone, so the wait ends at once then.
    end_cv_.wait_for(lock, kOutputGrace, [&]() REQUIRES(mu_) {
      return reader_finished_ || closing_ || (reader_held_ && !server_running_);
    });
    if (!reader_finished_ && !closing_) {
      // Something outside the group holds the output open, or nobody makes
      // room for the requests the worker left: stop reading.
      stop_reading_ = true;
      lock.Unlock();
      queue_cv_.notify_all();
      WakeReaders();
      lock.Lock();
    }
    end_cv_.wait(lock, [&]() REQUIRES(mu_) { return reader_finished_; });
    if (!wait_err_) {
      if (!exited) {
        wait_err_ = exited.error();
      } else if (auto failed = exited->AsError()) {
        wait_err_ = *failed;
      }
    }
    done_ = true;
  }
  NotifyEveryone();
}

// ---------------------------------------------------------------------------
// Failures and their reasons.

void WorkerProcess::FailWorker(const core::Error& err) {
  RecordExitError(err);
  FailPending(err);
  (void)Terminate();  // the worker ends either way; its end is reported through done
}

void WorkerProcess::RecordExitError(const core::Error& err) {
  core::MutexLock lock(mu_);
  if (!wait_err_) wait_err_ = err;
}

core::Error WorkerProcess::ExitError() const { return wait_err_ ? *wait_err_ : ErrProcessExited; }

bool WorkerProcess::FailPending(const core::Error& err) {
  bool any = false;
  {
    core::MutexLock lock(mu_);
    for (auto& [id, slot] : pending_) {
      // A call whose answer has arrived is no longer waiting.
      if (slot->has_value()) continue;
      *slot = ErrorResponse(err.Message());
      any = true;
    }
  }
  call_cv_.notify_all();
  return any;
}

// ---------------------------------------------------------------------------
// Writing and ending.

core::Status WorkerProcess::Write(const RpcMessage& message) {
  std::string line = EncodeRpcMessage(message);
  line.push_back('\n');
  core::MutexLock lock(write_mu_);
  if (!stdin_.Valid()) return core::Fail("worker stdin is closed");
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = WriteNoSigpipe(stdin_.Get(), line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(ports::platform::SysError("write worker stdin", errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return core::Ok();
}

void WorkerProcess::CloseStdin() {
  core::MutexLock lock(write_mu_);
  stdin_.Reset();
}

core::Status WorkerProcess::Terminate() {
  // The kill comes first: a write blocked on a full pipe then fails and
  // lets go of the write lock.
  auto killed = tree_->Kill();
  CloseStdin();
  return killed;
}

core::Status WorkerProcess::Kill() {
  auto killed = Terminate();
  core::MutexLock lock(mu_);
  end_cv_.wait(lock, [&]() REQUIRES(mu_) { return done_; });
  return killed;
}

// ---------------------------------------------------------------------------
// Calls.

core::Status WorkerProcess::AwaitReady(const core::Context& ctx) {
  RpcMessage first;
  {
    core::MutexLock lock(mu_);
    queue_cv_.wait(lock, ctx.StopToken(), [&]() REQUIRES(mu_) { return !requests_.empty() || done_; });
    if (!requests_.empty()) {
      first = std::move(requests_.front());
      requests_.pop_front();
    } else if (done_) {
      return core::Fail(core::Error::Wrap("worker exited before ready", ExitError()));
    } else {
      return core::Fail(ctx.Err().value_or(core::ErrCanceled));
    }
  }
  queue_cv_.notify_all();
  if (first.method != "ready") {
    (void)Kill();  // the refusal is the error to report
    return core::Fail(fmt::format("worker first message is {}, expected ready", core::Quote(first.method)));
  }
  MarkRequestHandled(first.request_sequence);
  return core::Ok();
}

core::Result<core::Json> WorkerProcess::Call(const core::Context& ctx, std::string_view method,
                                             const core::Json& params) {
  const std::string id = fmt::format("pilot-{}", next_id_.fetch_add(1) + 1);
  auto slot = std::make_shared<std::optional<RpcMessage>>();
  {
    core::MutexLock lock(mu_);
    pending_[id] = slot;
  }
  struct Forget {
    WorkerProcess* self;
    const std::string& id;
    ~Forget() {
      core::MutexLock lock(self->mu_);
      self->pending_.erase(id);
    }
  } forget{this, id};

  RpcMessage request;
  request.id = id;
  request.method = std::string(method);
  request.params = params;
  bool write_failed = false;
  if (auto written = Write(request); !written) {
    write_failed = true;
    core::MutexLock lock(mu_);
    if (!slot->has_value()) *slot = ErrorResponse(written.error().Message());
  }

  RpcMessage response;
  {
    core::MutexLock lock(mu_);
    call_cv_.wait(lock, ctx.StopToken(), [&]() REQUIRES(mu_) { return slot->has_value() || done_; });
    if (write_failed && done_) {
      // The worker has ended: why it ended says more than the broken pipe.
      return core::Fail(ExitError());
    }
    if (slot->has_value()) {
      response = std::move(**slot);
    } else if (done_) {
      return core::Fail(ExitError());
    } else {
      return core::Fail(ctx.Err().value_or(core::ErrCanceled));
    }
  }
  if (response.error) {
    return core::Fail(fmt::format("worker {} failed: {}", method, ErrorMessageText(*response.error)));
  }
  if (auto handled = WaitRequestsHandled(ctx, response.request_barrier); !handled) {
    return core::Fail(handled.error());
  }
  return std::move(response.result);
}

core::Result<core::Json> WorkerProcess::Run(const core::Context& ctx, const core::Json& params, WorkerHandler handler) {
  {
    core::MutexLock lock(mu_);
    if (!serving_ && !closing_) {
      serving_ = true;
      server_running_ = true;
      auto [serve_ctx, cancel] = core::Context::WithCancel(ctx);
      cancel_serving_ = cancel;
      server_thread_ = std::thread(
          [this, serve_ctx = serve_ctx, handler = std::move(handler)] { ServeRequests(serve_ctx, handler); });
    }
  }
  auto result = Call(ctx, "skill.run", params);
  if (!result) return result;
  if (!result->is_object()) return core::Fail("worker returned non-object result");
  return result;
}

core::Result<core::Json> WorkerProcess::Stop(const core::Context& ctx, const core::Json& request) {
  core::Json params = core::Json::object();
  params["request"] = request;
  auto result = Call(ctx, "skill.stop", params);
  if (!result) return result;
  if (!result->is_object()) return core::Fail("worker stop returned non-object result");
  return result;
}

core::Status WorkerProcess::Shutdown(const core::Context& ctx) {
  auto result = Call(ctx, "worker.shutdown", core::Json::object());
  CloseStdin();
  if (!result) return core::Fail(result.error());
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Serving the worker's requests.

void WorkerProcess::ServeRequests(const core::Context& ctx, const WorkerHandler& handler) {
  // From its return on, nobody makes room in the queue any more.
  struct Leave {
    WorkerProcess* self;
    ~Leave() {
      {
        core::MutexLock lock(self->mu_);
        self->server_running_ = false;
      }
      self->end_cv_.notify_all();
    }
  } leave{this};
  const core::Json no_params = core::Json::object();
  for (;;) {
    RpcMessage message;
    bool was_full = false;
    {
      core::MutexLock lock(mu_);
      queue_cv_.wait(lock, ctx.StopToken(), [&]() REQUIRES(mu_) { return !requests_.empty() || closing_; });
      // Requests still queued when the context ends stay unanswered.
      if (ctx.Done() || closing_) return;
      was_full = requests_.size() >= kRequestQueueCapacity;
      message = std::move(requests_.front());
      requests_.pop_front();
    }
    if (was_full) queue_cv_.notify_all();  // room in the queue for the stdout task
    auto result = handler(ctx, message.method, message.params.is_object() ? message.params : no_params);
    if (!message.id.is_null()) {
      RpcMessage answer;
      answer.id = message.id;
      if (!result) {
        core::Json error = core::Json::object();
        error["code"] = kWorkerRequestErrorCode;
        error["message"] = result.error().Message();
        answer.error = std::move(error);
      } else {
        answer.result = std::move(*result);
      }
      (void)Write(answer);  // a worker that cannot be written to ends through its readers
    }
    if (message.request_sequence > 0) MarkRequestHandled(message.request_sequence);
  }
}

void WorkerProcess::MarkRequestHandled(uint64_t sequence) {
  {
    core::MutexLock lock(mu_);
    request_handled_ = sequence;
  }
  progress_cv_.notify_all();
}

core::Status WorkerProcess::WaitRequestsHandled(const core::Context& ctx, uint64_t barrier) {
  if (barrier == 0) return core::Ok();
  core::MutexLock lock(mu_);
  progress_cv_.wait(lock, ctx.StopToken(), [&]() REQUIRES(mu_) { return request_handled_ >= barrier || done_; });
  if (request_handled_ >= barrier) return core::Ok();
  if (done_) return core::Fail(ExitError());
  return core::Fail(ctx.Err().value_or(core::ErrCanceled));
}

}  // namespace talveron::pilot::worker
