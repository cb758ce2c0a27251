#include "internal/ports/process/output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "internal/ports/platform/platform.h"
#include "pkg/core/env.h"
#include "pkg/core/unique_fd.h"

namespace talveron::ports::process {

namespace {

// The last kMaxCombinedOutput bytes of the file behind fd.
std::string ReadTail(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {};
  const off_t start = std::max<off_t>(0, st.st_size - static_cast<off_t>(kMaxCombinedOutput));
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

// A new file without a name, readable and writable by this user alone.
core::Result<core::UniqueFd> UnnamedFile() {
  const std::string folder = TemporaryFolder();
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
  return core::Fail(platform::SysError(fmt::format("create output file in {}", folder), errno));
}

// Runs cmd with standard output, and standard error too when combined, into
// an unnamed file whose end becomes *output.
core::Status RunGathered(const core::Context& ctx, const Command& cmd, std::string* output, bool combined) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  auto opened = UnnamedFile();
  if (!opened) return core::Fail(opened.error());
  const core::UniqueFd file = std::move(*opened);
  Command run = cmd;
  run.stdin_fd = -1;
  run.stdout_fd = file.Get();
  run.stderr_fd = combined ? file.Get() : -1;
  auto started = Start(run);
  if (!started) return core::Fail(started.error());
  const std::shared_ptr<Tree> tree = *started;

  auto exit = tree->Wait(ctx);
  // What the program left running goes with it; after a cancellation the
  // program itself too, and its end is awaited before the output is read.
  (void)tree->Kill();  // an empty group is no failure here
  if (!exit) (void)tree->Wait(core::Context::Background());
  (void)tree->Close();  // Close never fails
  if (output != nullptr) *output = ReadTail(file.Get());
  if (!exit) return core::Fail(exit.error());
  if (auto failed = exit->AsError()) return core::Fail(*failed);
  return core::Ok();
}

}  // namespace

std::string TemporaryFolder() {
  std::string folder = core::env::Get("TMPDIR");
  return folder.empty() ? "/tmp" : folder;
}

core::Status RunCombinedOutput(const core::Context& ctx, const Command& cmd, std::string* output) {
  return RunGathered(ctx, cmd, output, /*combined=*/true);
}

core::Status RunOutput(const core::Context& ctx, const Command& cmd, std::string* output) {
  return RunGathered(ctx, cmd, output, /*combined=*/false);
}

}  // namespace talveron::ports::process
