#include "pkg/log/rotating_file.h"

#include <fcntl.h>
#include <sys/resource.h>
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
#include "pkg/core/mutex.h"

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

// True when s has the shape "2006-01-02T15-04-05.000". Stamps of this fixed
// width sort as text in the order of the wall-clock times they name.
bool IsStamp(std::string_view s) {
  if (s.size() != kStampLen) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

int StampField(std::string_view s, size_t pos, size_t len) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The instant a stamp names in local time.
bool ParseStamp(std::string_view s, core::Time& out) {
  if (!IsStamp(s)) return false;
  std::tm tm{};
  tm.tm_year = StampField(s, 0, 4) - 1900;
  tm.tm_mon = StampField(s, 5, 2) - 1;
  tm.tm_mday = StampField(s, 8, 2);
  tm.tm_hour = StampField(s, 11, 2);
  tm.tm_min = StampField(s, 14, 2);
  tm.tm_sec = StampField(s, 17, 2);
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return false;
  out = core::Time::FromUnix(secs, static_cast<int64_t>(StampField(s, 20, 3)) * 1000000);
  return true;
}

// The stamp one millisecond after s, counted on the wall clock's face (no
// time zone involved, so it sorts after s even across a daylight-saving
// change).
std::string NextStamp(std::string_view s) {
  // The fields as a UTC instant, only to carry the millisecond over.
  std::string rfc = fmt::format("{}-{}-{}T{}:{}:{}Z", s.substr(0, 4), s.substr(5, 2), s.substr(8, 2), s.substr(11, 2),
                                s.substr(14, 2), s.substr(17, 2));
  auto whole = core::Time::ParseRFC3339(rfc);
  if (!whole) {
    // A stamp naming no real date (a name made by hand): count its digits
    // up by one, which still sorts after it.
    std::string text(s);
    for (size_t i = text.size(); i-- > 0;) {
      if (text[i] < '0' || text[i] > '9') continue;
      if (text[i] != '9') {
        ++text[i];
        break;
      }
      text[i] = '0';
    }
    return text;
  }
  core::Time next = whole->Add(std::chrono::milliseconds(StampField(s, 20, 3) + 1));
  std::string text = next.FormatRFC3339();  // "2026-12-16T12:00:00Z"
  for (char& c : text) {
    if (c == ':') c = '-';
  }
  text.pop_back();
  return text + fmt::format(".{:03d}", next.Nanosecond() / 1000000);
}

// The stamp of a backup file name "<prefix><stamp><ext>[.gz]", or empty.
std::string_view BackupStamp(std::string_view name, std::string_view prefix, std::string_view ext) {
  if (!name.starts_with(prefix)) return {};
  if (name.ends_with(".gz")) name.remove_suffix(3);
  if (!name.ends_with(ext)) return {};
  name.remove_prefix(prefix.size());
  name.remove_suffix(ext.size());
  return IsStamp(name) ? name : std::string_view();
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

RotatingFile::RotatingFile(std::filesystem::path path, RotateOptions options, const core::Clock& clock)
    : path_(std::move(path)), options_(options), clock_(clock) {
  std::string ext = path_.extension().string();
  ext_ = ext;
  prefix_ = path_.stem().string() + "-";
}

RotatingFile::~RotatingFile() { (void)Close(); }

core::Result<size_t> RotatingFile::Write(std::string_view data) {
  core::MutexLock lock(mu_);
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
    core::MutexLock lock(mu_);
    if (fd_ >= 0) {
      if (::close(fd_) != 0) result = core::Fail(SysError("close", path_, errno));
      fd_ = -1;
      size_ = 0;
    }
  }
  std::jthread worker;
  {
    core::MutexLock lock(mill_mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) {
    worker.request_stop();
    worker.join();
  }
  return result;
}

void RotatingFile::WaitIdle() {
  core::MutexLock lock(mill_mu_);
  mill_cv_.wait(lock, [&]() REQUIRES(mill_mu_) { return !worker_.joinable() || (!mill_pending_ && !mill_running_); });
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

std::filesystem::path RotatingFile::NextBackupName() {
  std::filesystem::path dir = path_.parent_path();
  if (!newest_known_) {
    // Backups left by an earlier run count too: their stamps may lie ahead
    // of this clock.
    std::error_code ec;
    std::filesystem::path list_dir = dir.empty() ? std::filesystem::path(".") : dir;
    for (std::filesystem::directory_iterator it(list_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string_view stamp = BackupStamp(name, prefix_, ext_);
      if (!stamp.empty() && stamp > newest_stamp_) newest_stamp_ = std::string(stamp);
    }
    newest_known_ = true;
  }
  std::string stamp = FormatStamp(clock_.Now());
  if (stamp <= newest_stamp_) stamp = NextStamp(newest_stamp_);
  // A name someone else put there since the folder was read stays theirs.
  std::filesystem::path name = dir / (prefix_ + stamp + ext_);
  while (Exists(name) || Exists(name.string() + ".gz")) {
    stamp = NextStamp(stamp);
    name = dir / (prefix_ + stamp + ext_);
  }
  newest_stamp_ = stamp;
  return name;
}

core::Status RotatingFile::OpenNew() {
  std::filesystem::path dir = path_.parent_path();
  if (!dir.empty()) {
    if (auto s = core::MkdirAll(dir, 0700); !s) return s;
  }
  if (Exists(path_)) {
    std::filesystem::path backup = NextBackupName();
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
  core::MutexLock lock(mill_mu_);
  mill_pending_ = true;
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token st) { Worker(st); });
  mill_cv_.notify_all();
}

void RotatingFile::Worker(std::stop_token st) {
  // Compressing backups waits for idle cores: on a busy server the threads
  // that serve come first (a rotation under load would otherwise take a
  // large share of them). The lowest priority still gets its turn.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  core::MutexLock lock(mill_mu_);
  while (!st.stop_requested()) {
    if (!mill_cv_.wait(lock, st, [&]() REQUIRES(mill_mu_) { return mill_pending_; })) break;
    mill_pending_ = false;
    mill_running_ = true;
    lock.Unlock();
    MillOnce(st);
    lock.Lock();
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
    std::string_view stamp = BackupStamp(name, prefix_, ext_);
    if (stamp.empty()) continue;
    core::Time ts;
    if (!ParseStamp(stamp, ts)) continue;
    bool gz = name.ends_with(".gz");
    std::string base = gz ? name.substr(0, name.size() - 3) : name;
    auto found = std::find_if(backups.begin(), backups.end(), [&](const Backup& b) { return b.base == base; });
    if (found == backups.end()) {
      backups.push_back(Backup{ts, base});
      found = backups.end() - 1;
    }
    (gz ? found->gz : found->plain) = true;
  }
  // Newest first: by stamp, the order in which rotations named them.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.base > b.base; });

  std::vector<Backup> remove;
  std::vector<Backup> keep;
  core::Time cutoff = clock_.Now().Add(-options_.max_age);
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
