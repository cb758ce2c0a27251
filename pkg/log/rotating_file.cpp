#include "pkg/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "pkg/core/files.h"

namespace talveron::log {
namespace {

// "2006-01-02T15-04-05.000" in local time.
constexpr size_t kStampLen = 23;

core::Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path.string(), core::ErrnoText(err)));
}

std::string FormatStamp(core::Time t) {
  return t.FormatLocal("%Y-%m-%dT%H-%M-%S") + fmt::format(".{:03d}", t.Nanosecond() / 1000000);
}

bool ParseStamp(std::string_view s, core::Time& out) {
  if (s.size() != kStampLen) return false;
  // Positions of the separators in "2006-01-02T15-04-05.000".
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return false;
  out = core::Time::FromUnix(secs, static_cast<int64_t>(num(20, 3)) * 1000000);
  return true;
}

bool Exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

bool WriteAll(int fd, const char* data, size_t len) {
  size_t off = 0;
  while (off < len) {
    ssize_t n = ::write(fd, data + off, len - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

enum class GzipResult { kDone, kFailed, kStopped };

// Compresses src into dst (same mode as src), then removes src. On failure
// or stop, dst is removed and src kept.
GzipResult GzipFile(const std::filesystem::path& src, const std::filesystem::path& dst, std::stop_token st) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return GzipResult::kFailed;
  struct stat sst{};
  if (::fstat(in, &sst) != 0) {
    ::close(in);
    return GzipResult::kFailed;
  }
  mode_t mode = sst.st_mode & 0777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return GzipResult::kFailed;
  }
  ::fchmod(out, mode);

  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(in);
    ::close(out);
    ::unlink(dst.c_str());
    return GzipResult::kFailed;
  }
  std::vector<unsigned char> ibuf(128 * 1024), obuf(128 * 1024);
  GzipResult result = GzipResult::kDone;
  bool finished = false;
  while (!finished) {
    if (st.stop_requested()) {
      result = GzipResult::kStopped;
      break;
    }
    ssize_t n = ::read(in, ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = GzipResult::kFailed;
      break;
    }
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        result = GzipResult::kFailed;
        break;
      }
      size_t have = obuf.size() - zs.avail_out;
      if (have > 0 && !WriteAll(out, reinterpret_cast<const char*>(obuf.data()), have)) {
        result = GzipResult::kFailed;
        break;
      }
      if (rc == Z_STREAM_END) finished = true;
    } while (zs.avail_out == 0);
    if (result != GzipResult::kDone) break;
  }
  deflateEnd(&zs);
  ::close(in);
  if (result == GzipResult::kDone && ::fsync(out) != 0) result = GzipResult::kFailed;
  if (::close(out) != 0 && result == GzipResult::kDone) result = GzipResult::kFailed;
  if (result != GzipResult::kDone) {
    ::unlink(dst.c_str());
    return result;
  }
  ::unlink(src.c_str());
  return GzipResult::kDone;
}

}  // namespace

RotatingFile::RotatingFile(std::filesystem::path path, RotateOptions options)
    : path_(std::move(path)), options_(options) {
  std::string ext = path_.extension().string();
  ext_ = ext;
  prefix_ = path_.stem().string() + "-";
}

RotatingFile::~RotatingFile() { (void)Close(); }

core::Result<size_t> RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto s = OpenExistingOrNew(data.size()); !s) return core::Fail(s.error());
  }
  // A record larger than the limit still gets written, alone in a fresh
  // file, rather than lost.
  if (size_ > 0 && size_ + data.size() > options_.max_size) {
    if (auto s = Rotate(); !s) return core::Fail(s.error());
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      size_ += off;
      return core::Fail(SysError("write", path_, err));
    }
    off += static_cast<size_t>(n);
  }
  size_ += off;
  return off;
}

core::Status RotatingFile::Close() {
  core::Status result = core::Ok();
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      if (::close(fd_) != 0) result = core::Fail(SysError("close", path_, errno));
      fd_ = -1;
      size_ = 0;
    }
  }
  std::jthread worker;
  {
    std::lock_guard lock(mill_mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) {
    worker.request_stop();
    worker.join();
  }
  return result;
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  mill_cv_.wait(lock, [&] { return !worker_.joinable() || (!mill_pending_ && !mill_running_); });
}

core::Status RotatingFile::OpenExistingOrNew(size_t write_len) {
  RequestMill();
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return core::Fail(SysError("stat", path_, errno));
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > 0 && size + write_len > options_.max_size) return Rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // set the unopenable file aside and start afresh
  fd_ = fd;
  size_ = size;
  return core::Ok();
}

std::filesystem::path RotatingFile::BackupName(core::Time t) const {
  // Two rotations within one millisecond must not overwrite each other's
  // backup: move on to the next free millisecond.
  std::filesystem::path dir = path_.parent_path();
  for (int i = 0; i < 10000; ++i) {
    std::filesystem::path p = dir / (prefix_ + FormatStamp(t) + ext_);
    if (!Exists(p) && !Exists(p.string() + ".gz")) return p;
    t = t.Add(std::chrono::milliseconds(1));
  }
  return dir / (prefix_ + FormatStamp(t) + ext_);
}

core::Status RotatingFile::OpenNew() {
  std::filesystem::path dir = path_.parent_path();
  if (!dir.empty()) {
    if (auto s = core::MkdirAll(dir, 0700); !s) return s;
  }
  if (Exists(path_)) {
    std::filesystem::path backup = BackupName(core::Time::Now());
    if (::rename(path_.c_str(), backup.c_str()) != 0) return core::Fail(SysError("rename", path_, errno));
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(SysError("open", path_, errno));
  fd_ = fd;
  size_ = 0;
  return core::Ok();
}

core::Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }
  auto s = OpenNew();
  RequestMill();
  return s;
}

void RotatingFile::RequestMill() {
  if (!options_.compress && options_.max_backups <= 0 && options_.max_age.count() <= 0) return;
  std::lock_guard lock(mill_mu_);
  mill_pending_ = true;
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token st) { Worker(st); });
  mill_cv_.notify_all();
}

void RotatingFile::Worker(std::stop_token st) {
  std::unique_lock lock(mill_mu_);
  while (!st.stop_requested()) {
    if (!mill_cv_.wait(lock, st, [&] { return mill_pending_; })) break;
    mill_pending_ = false;
    mill_running_ = true;
    lock.unlock();
    MillOnce(st);
    lock.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
  mill_pending_ = false;
  mill_running_ = false;
  mill_cv_.notify_all();
}

void RotatingFile::MillOnce(std::stop_token st) {
  struct Backup {
    core::Time ts;
    std::string base;  // file name without ".gz"
    bool plain = false;
    bool gz = false;
  };
  std::filesystem::path dir = path_.parent_path();
  std::filesystem::path list_dir = dir.empty() ? std::filesystem::path(".") : dir;
  std::vector<Backup> backups;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(list_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix_)) continue;
    bool gz = false;
    std::string base = name;
    if (base.ends_with(".gz")) {
      gz = true;
      base.resize(base.size() - 3);
    }
    if (!base.ends_with(ext_)) continue;
    std::string_view stamp(base);
    stamp.remove_prefix(prefix_.size());
    stamp.remove_suffix(ext_.size());
    core::Time ts;
    if (!ParseStamp(stamp, ts)) continue;
    auto found = std::find_if(backups.begin(), backups.end(), [&](const Backup& b) { return b.base == base; });
    if (found == backups.end()) {
      backups.push_back(Backup{ts, base});
      found = backups.end() - 1;
    }
    (gz ? found->gz : found->plain) = true;
  }
  // Newest first.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.base > b.base;
  });

  std::vector<Backup> remove;
  std::vector<Backup> keep;
  core::Time cutoff = core::Time::Now().Add(-options_.max_age);
  for (size_t i = 0; i < backups.size(); ++i) {
    bool over_count = options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups);
    bool too_old = options_.max_age.count() > 0 && backups[i].ts < cutoff;
    (over_count || too_old ? remove : keep).push_back(backups[i]);
  }
  // Oldest first.
  for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
    if (it->plain) ::unlink((dir / it->base).c_str());
    if (it->gz) ::unlink((dir / (it->base + ".gz")).c_str());
  }
  if (!options_.compress) return;
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
    if (!it->plain) continue;
    if (GzipFile(dir / it->base, dir / (it->base + ".gz"), st) == GzipResult::kStopped) return;
  }
}

}  // namespace talveron::log
