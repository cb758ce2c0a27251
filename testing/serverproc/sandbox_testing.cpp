#include "testing/serverproc/sandbox_testing.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace talveron::serverproc {

namespace fs = std::filesystem;

core::Result<std::unique_ptr<Sandbox>> Sandbox::Create() {
  std::string pattern = (fs::temp_directory_path() / "talveron-server-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return core::Fail("cannot make a temporary folder " + pattern);
  std::unique_ptr<Sandbox> sandbox(new Sandbox(pattern));
  std::error_code ec;
  for (const fs::path& sub : {sandbox->home(), sandbox->work()}) {
    if (!fs::create_directories(sub, ec) && ec) return core::Fail("cannot make " + sub.string() + ": " + ec.message());
  }
  return sandbox;
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Folders a test made read-only would keep their files.
  for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(dir_, ec);
}

core::Status Sandbox::Write(const fs::path& path, std::string_view text) const {
  const fs::path full = path.is_absolute() ? path : work() / path;
  std::error_code ec;
  fs::create_directories(full.parent_path(), ec);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return core::Fail("cannot write " + full.string());
  return core::Ok();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// An inotify instance that wakes on changes of the files in one folder (or,
// while that folder does not exist yet, on entries made in its nearest
// existing ancestor).
class FolderWatch {
 public:
  explicit FolderWatch(fs::path folder) : folder_(std::move(folder)), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches the folder when it exists by now; true once it is watched.
  bool Arm() {
    if (fd_ < 0) return false;
    if (watching_folder_) return true;
    constexpr uint32_t kChanges = IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB;
    if (::inotify_add_watch(fd_, folder_.c_str(), kChanges) >= 0) {
      watching_folder_ = true;
      return true;
    }
    for (fs::path up = folder_.parent_path(); !up.empty(); up = up.parent_path()) {
      if (::inotify_add_watch(fd_, up.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) break;
      if (up == up.root_path()) break;
    }
    return false;
  }

  // Waits up to limit for a change and consumes the events.
  void Await(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, fd_ >= 0 ? 1 : 0, static_cast<int>(std::max<int64_t>(limit.count(), 0))) > 0) {
      char buf[4096];
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
    }
  }

 private:
  fs::path folder_;
  int fd_;
  bool watching_folder_ = false;
};

}  // namespace

bool WaitForText(const fs::path& file, std::string_view text, std::chrono::milliseconds limit,
                 const std::function<bool()>& give_up) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  FolderWatch watch(fs::absolute(file).parent_path());
  for (;;) {
    const bool armed = watch.Arm();  // before reading, so no change is missed
    if (ReadFile(file).find(text) != std::string::npos) return true;
    if (give_up && give_up()) return ReadFile(file).find(text) != std::string::npos;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // give_up is looked at, and a missing folder looked for, every 50 ms.
    const bool bounded = give_up || !armed;
    watch.Await(bounded ? std::min(left, std::chrono::milliseconds(50)) : left);
  }
}

}  // namespace talveron::serverproc
