#include "cmd/talveron/command_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/ports/process/process.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/unique_fd.h"

namespace talveron::cli {

namespace command_output_detail {
namespace {

constexpr off_t kKeptOutput = 1 << 20;

// The last kKeptOutput bytes of the file behind fd.
std::string ReadTail(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {};
  const off_t start = std::max<off_t>(0, st.st_size - kKeptOutput);
  std::string text(static_cast<size_t>(st.st_size - start), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// A new file that has no name, readable and writable by this user alone.
core::Result<core::UniqueFd> UnnamedFile(const std::string& folder) {
  core::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.Valid()) return fd;
  if (errno == EOPNOTSUPP || errno == EISDIR) {  // a file system without unnamed files
    std::string path = folder + "/talveron-output-XXXXXX";
    fd.Reset(::mkostemp(path.data(), O_CLOEXEC));
    if (fd.Valid()) {
      (void)::unlink(path.c_str());  // the open descriptor keeps the file
      return fd;
    }
  }
  return core::Fail(fmt::format("创建临时输出文件 {} 失败: {}", folder, core::ErrnoText(errno)));
}

// Runs cmd with standard output, and standard error too when combined, into
// an unnamed file whose end becomes *output.
core::Status RunGathered(const core::Context& ctx, const ports::process::Command& cmd, std::string* output,
                         bool combined) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  const std::string folder = TemporaryFolder();
  auto opened = UnnamedFile(folder);
  if (!opened) return core::Fail(opened.error());
  const core::UniqueFd file = std::move(*opened);
  ports::process::Command run = cmd;
  run.stdin_fd = -1;
  run.stdout_fd = file.Get();
  run.stderr_fd = combined ? file.Get() : -1;
  auto started = ports::process::Start(run);
  if (!started) return core::Fail(started.error());
  const std::shared_ptr<ports::process::Tree> tree = *started;

  auto exit = tree->Wait(ctx);
  // Whatever the program left running goes with it; after a cancellation
  // the program itself too, and its end is awaited before the output is read.
  (void)tree->Kill();  // an empty group is no failure here
  if (!exit) (void)tree->Wait(core::Context::Background());
  (void)tree->Close();  // Close never fails
  if (output) *output = ReadTail(file.Get());
  if (!exit) return core::Fail(exit.error());
  if (auto failed = exit->AsError()) return core::Fail(*failed);
  return core::Ok();
}

}  // namespace
}  // namespace command_output_detail

std::string TemporaryFolder() {
  std::string dir = core::env::Get("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

core::Status RunCombinedOutput(const core::Context& ctx, const ports::process::Command& cmd, std::string* output) {
  return command_output_detail::RunGathered(ctx, cmd, output, /*combined=*/true);
}

core::Status RunOutput(const core::Context& ctx, const ports::process::Command& cmd, std::string* output) {
  return command_output_detail::RunGathered(ctx, cmd, output, /*combined=*/false);
}

}  // namespace talveron::cli
