/*
 * Starts a child program with its own environment and working folder, and gathers what it prints
 * while the caller goes on. Start forks the child on pipes or a pseudo-terminal, then launches a
 * reader thread for each output stream and one thread that waits for the exit. These threads fill
 * the output strings, the count of open streams and the exit status under one mutex, and signal
 * one condition variable on which the Wait functions sleep. The destructor joins the threads, so
 * an object outlives them. Run chains the whole sequence: start, write, close the input, wait,
 * read the results.
 */
#include "cmd/talveron/program_testing.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/core/mutex.h"

namespace talveron::cli::testing {

namespace {

// The pointers refer into the strings of items, which must stay alive and unchanged until exec.
// The closing null is the terminator that execve expects of both argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void Exec(const std::string& dir, char* const* argv, char* const* envp) {
  // Exit code 126 means the working folder could not be entered, 127 that execve returned and so
  // failed. Both reach the test as an ordinary exit status.
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

core::Result<std::unique_ptr<Program>> Program::Start(ProgramOptions options) {
  // Writing to a program that has ended must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Program> p(new Program());
  std::vector<std::string> argv_text = {options.binary};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  // Both arrays are built before the fork, because allocating memory in the child is not
  // async-signal-safe.
  auto argv = Pointers(argv_text);
  auto envp = Pointers(options.env);

  if (options.terminal) {
    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return core::Fail(std::string("forkpty: ") + std::strerror(errno));
    if (pid == 0) Exec(options.dir, argv.data(), envp.data());
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    p->pid_ = pid;
    p->input_fd_ = master;
    // The reader thread gets a descriptor of its own, as Collect closes the one it reads.
    // CloseInput can then close input_fd_ without pulling the terminal away from the reader.
    const int reader = ::dup(master);
    ::fcntl(reader, F_SETFD, FD_CLOEXEC);
    {
      // The count is set before the reader starts; set later, it could overwrite the reader's
      // decrement and Wait would never see zero.
      core::MutexLock lock(p->mu_);
      p->open_streams_ = 1;
    }
    p->threads_.emplace_back([raw = p.get(), reader] { raw->Collect(reader, false); });
  } else {
    int in[2], out[2], err[2];
    // With O_CLOEXEC the original pipe ends vanish at exec and just the copies made by dup2 on 0,
    // 1 and 2 remain. Otherwise the child would hold the write end of its own input and never see
    // it end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      return core::Fail(std::string("pipe: ") + std::strerror(errno));
    }
    pid_t pid = ::fork();
    if (pid < 0) return core::Fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      Exec(options.dir, argv.data(), envp.data());
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    p->pid_ = pid;
    // The parent has given up its copies of the child's ends by now; while it held a write end of
    // out or err, the reader of that pipe would never reach the end.
    p->input_fd_ = in[1];
    {
      core::MutexLock lock(p->mu_);
      p->open_streams_ = 2;
    }
    p->threads_.emplace_back([raw = p.get(), fd = out[0]] { raw->Collect(fd, false); });
    p->threads_.emplace_back([raw = p.get(), fd = err[0]] { raw->Collect(fd, true); });
  }
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
  // joins this thread before the members go.
  p->threads_.emplace_back([raw = p.get()] {
    int status = 0;
    while (::waitpid(raw->pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by SIGKILL (9) gives 128 + 9 = 137; one that calls exit(3) gives 3.
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    {
      core::MutexLock lock(raw->mu_);
      raw->status_ = code;
    }
    raw->cv_.NotifyAll();
  });
  return p;
}

Program::~Program() {
  bool running;
  {
    core::MutexLock lock(mu_);
    running = !status_.has_value();
  }
  // The kill comes before the joins: the waiting thread returns once the child has ended, and the
  // readers once the write ends are closed.
  if (running) ::kill(pid_, SIGKILL);
  CloseInput();
  for (auto& t : threads_) t.join();
}

void Program::Collect(int fd, bool error_stream) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end; EIO on a terminal whose program ended
    {
      core::MutexLock lock(mu_);
      (error_stream ? err_ : out_).append(buf, static_cast<size_t>(n));
    }
    cv_.NotifyAll();
  }
  ::close(fd);
  {
    core::MutexLock lock(mu_);
    // Reached once per reader, after its last append, so a count of zero means that both strings
    // are final.
    --open_streams_;
  }
  cv_.NotifyAll();
}

core::Status Program::Write(std::string_view bytes) {
  // write may accept just part of the bytes, so the loop drops what was taken and goes on with the
  // rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(input_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

void Program::CloseInput() {
  if (input_fd_ >= 0) ::close(input_fd_);
  // The -1 makes a second call do nothing, as when the destructor follows Run's own call.
  input_fd_ = -1;
}

bool Program::WaitFor(bool error_stream, std::string_view text, std::chrono::milliseconds limit) {
  core::MutexLock lock(mu_);
  // The wait also stops once the program has ended and its streams are drained, since the text can
  // no longer appear. The second search tells that case from a real match.
  return cv_.WaitFor(lock, limit, [&]() REQUIRES(mu_) {
    const std::string& s = error_stream ? err_ : out_;
    return s.find(text) != std::string::npos || (status_.has_value() && open_streams_ == 0);
  }) && (error_stream ? err_ : out_).find(text) != std::string::npos;
}

bool Program::WaitOutput(std::string_view text, std::chrono::milliseconds limit) { return WaitFor(false, text, limit); }
bool Program::WaitError(std::string_view text, std::chrono::milliseconds limit) { return WaitFor(true, text, limit); }

std::string Program::Output() const {
  core::MutexLock lock(mu_);
  return out_;
}

std::string Program::Error() const {
  core::MutexLock lock(mu_);
  return err_;
}

std::optional<int> Program::Wait(std::chrono::milliseconds limit) {
  core::MutexLock lock(mu_);
  // The exit status alone is not enough, as the last output may still be unread in a pipe.
  // Requiring both makes Output and Error complete after a successful Wait.
  if (!cv_.WaitFor(lock, limit, [&]() REQUIRES(mu_) { return status_.has_value() && open_streams_ == 0; }))
    return std::nullopt;
  return status_;
}

RunResult Run(ProgramOptions options, std::string_view input, std::chrono::milliseconds limit) {
  RunResult result;
  auto program = Program::Start(std::move(options));
  if (!program) {
    // A failed start leaves status at -1 and puts the reason in err, where a test would look for
    // the program's own message.
    result.err = program.error().Message();
    return result;
  }
  if (!input.empty()) (void)(*program)->Write(input);  // a program that ended early shows in its status
  (*program)->CloseInput();
  auto status = (*program)->Wait(limit);
  // After a timeout out and err hold what has arrived so far; the program is killed when the local
  // pointer goes at return.
  result.status = status.value_or(-1);
  result.out = (*program)->Output();
  result.err = (*program)->Error();
  return result;
}

}  // namespace talveron::cli::testing
