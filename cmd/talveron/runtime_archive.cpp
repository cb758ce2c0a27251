/*
 * Unpacks a runtime pack archive, a tar compressed with gzip or zstd, into a temporary folder and
 * hands that folder over only once it loads as a pack. Extract runs Pass twice over one open file:
 * the first run checks and counts the entries, the second checks them again and writes them. In
 * each run bytes flow from a Decoder through libarchive in TarReader to a visitor callback.
 * FormRules and the failure callbacks keep the error texts of the two forms apart, while the
 * limits and path rules are shared.
 */
#include "cmd/talveron/runtime_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "cmd/talveron/progress_line.h"
#include "internal/simulation/runtime_pack.h"
#include "pkg/core/files.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"
#include "pkg/core/unique_fd.h"

namespace talveron::cli {

namespace runtime_archive_detail {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 1 << 16;
// Folders and files are created with these fixed modes; permission bits carried by the archive are
// not applied.
constexpr unsigned kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kStagePrefix = ".runtime-pack-extract-";
constexpr std::string_view kGzipSuffix = ".tar.gz";

enum class Form { kZstd, kGzip };

core::Error SystemError(std::string_view op, const std::string& path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)));
}

// The decompressed bytes of an archive file, read block by block.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Up to size bytes into out; 0 at the end of the stream. A stream that
  // ends early or is damaged is an error.
  virtual core::Result<size_t> Read(char* out, size_t size) = 0;

 protected:
  // The next block of the file into in_; false at its end.
  core::Result<bool> Fill(int fd, const std::string& path) {
    // An interrupted read is retried, since otherwise a signal would look like an unreadable
    // archive. At the end of the file filled_ becomes 0, and the decoders take that as an empty
    // input block.
    while (true) {
      const ssize_t n = ::read(fd, in_.data(), in_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(SystemError("read", path, errno));
      filled_ = static_cast<size_t>(n);
      return n > 0;
    }
  }
  // The decoders keep pointers into this buffer between calls, so it is refilled only when its
  // input is used up and is never resized.
  std::vector<char> in_ = std::vector<char>(kBlock);
  size_t filled_ = 0;
};

// gzip, one member after another as the file holds them; each member's
// checksum and length are checked.
class GzipDecoder final : public Decoder {
 public:
  GzipDecoder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    // Adding 16 to MAX_WBITS makes zlib accept the gzip wrapper only. A constructor has no status
    // to return, so a failure is kept in ok_: Read reports it and the destructor skips inflateEnd.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipDecoder() override {
    if (ok_) inflateEnd(&zs_);
  }
  // The inflate state belongs to this one z_stream; a copy would end up releasing it twice.
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  core::Result<size_t> Read(char* out, size_t size) override {
    if (!ok_) return core::Fail("解压 gzip 失败: 无法初始化解压器");
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(size, kBlock));
    const uInt room = zs_.avail_out;
    // Loops until at least one byte comes out, because a result of 0 means the end of the stream.
    // A gzip header or an empty member uses up input without producing output.
    while (zs_.avail_out == room) {
      if (zs_.avail_in == 0 && !eof_) {
        auto more = Fill(fd_, path_);
        if (!more) return core::Fail(more.error());
        eof_ = !*more;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(filled_);
      }
      if (member_done_) {
        if (zs_.avail_in == 0) {
          if (eof_) return size_t{0};
          continue;
        }
        // Resetting keeps next_in and avail_in, so the next member starts at the byte right after
        // the previous one's trailer.
        inflateReset(&zs_);
        member_done_ = false;
      }
      // The file may end only between members. An empty file also lands here, as no member has
      // been completed.
      if (zs_.avail_in == 0 && eof_) return core::Fail("gzip 数据不完整（文件被截断）");
      // Z_BUF_ERROR only says that no progress was possible with the current buffers, so it is not
      // treated as damage. The end of a member is noted now and handled on the next turn, after
      // the bytes already produced have been returned.
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return core::Fail(fmt::format("解压 gzip 失败: {}", zs_.msg != nullptr ? zs_.msg : zError(rc)));
      }
    }
    return static_cast<size_t>(room - zs_.avail_out);
  }

 private:
  int fd_;
  std::string path_;
  z_stream zs_{};
  bool ok_ = false;
  bool eof_ = false;
  bool member_done_ = false;
};

// zstd, frame after frame.
class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(int fd, std::string path) : fd_(fd), path_(std::move(path)), ds_(ZSTD_createDStream()) {}
  // ZSTD_freeDStream accepts null, so a failed creation needs no test here; Read reports it.
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  core::Result<size_t> Read(char* out, size_t size) override {
    if (ds_ == nullptr) return core::Fail("解压 zstd 失败: 无法初始化解压器");
    ZSTD_outBuffer ob{out, size, 0};
    while (true) {
      // New input is fetched only when the block is used up and the last call left room in its
      // output. Otherwise the decoder is called again first.
      if (zin_.pos == zin_.size && !pending_) {
        if (!eof_) {
          auto more = Fill(fd_, path_);
          if (!more) return core::Fail(more.error());
          eof_ = !*more;
          zin_ = ZSTD_inBuffer{in_.data(), filled_, 0};
          seen_input_ = seen_input_ || filled_ > 0;
        }
        if (zin_.pos == zin_.size && eof_) {
          // Tells a file without a single byte apart from one that breaks off in the middle.
          if (!seen_input_) return core::Fail("解压 zstd 失败: 文件为空");
          if (frame_left_ != 0) return core::Fail("zstd 数据不完整（文件被截断）");
          return ob.pos;
        }
      }
      const size_t ret = ZSTD_decompressStream(ds_, &ob, &zin_);
      if (ZSTD_isError(ret)) return core::Fail(fmt::format("解压 zstd 失败: {}", ZSTD_getErrorName(ret)));
      frame_left_ = ret;
      pending_ = ob.pos == ob.size;  // a full output: the decoder may hold more
      // A call that consumed input but produced nothing goes round again, since returning 0 would
      // signal the end of the stream.
      if (ob.pos > 0) return ob.pos;
    }
  }

 private:
  int fd_;
  std::string path_;
  ZSTD_DStream* ds_;
  ZSTD_inBuffer zin_{nullptr, 0, 0};
  size_t frame_left_ = 0;  // 0: the last frame is complete
  bool pending_ = false;
  bool eof_ = false;
  bool seen_input_ = false;
};

// libarchive reading tar (and nothing else) from a decoder.
class TarReader {
 public:
  // Only a reference to the decoder is kept, so the decoder must outlive the reader.
  explicit TarReader(Decoder& decoder) : decoder_(decoder), a_(archive_read_new()) {}
  ~TarReader() {
    if (a_ != nullptr) archive_read_free(a_);
  }
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  core::Status Open() {
    if (a_ == nullptr) return core::Fail("读取 tar 失败: 无法初始化");
    archive_read_support_format_tar(a_);
    // libarchive stores this pointer for its callback, which ties it to the object's address.
    // OnRead may already run during the open, so a failure here can stem from the decoder.
    if (archive_read_open(a_, this, nullptr, &TarReader::OnRead, nullptr) != ARCHIVE_OK) return Failure();
    return core::Ok();
  }

  // The next entry; nothing at the end of the archive.
  core::Result<archive_entry*> Next() {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a_, &entry);
    if (rc == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
    // Results below ARCHIVE_WARN are failures. An entry delivered with a mere warning is accepted
    // and still has to pass the checks in Pass.
    if (rc < ARCHIVE_WARN) return core::Fail(Failure().error());
    return entry;
  }

  // The next piece of the current entry's data; empty at its end.
  core::Result<std::string_view> Data() {
    const la_ssize_t n = archive_read_data(a_, buf_.data(), buf_.size());
    if (n < 0) return core::Fail(Failure().error());
    return std::string_view(buf_.data(), static_cast<size_t>(n));
  }

  // What remains of the compressed stream after the archive's end, read
  // and checked to the stream's end.
  core::Status Drain() {
    // libarchive may stop at the tar end marker before the compressed stream is finished. Reading
    // on through the decoder directly brings the trailing gzip checksum and length, or later
    // damage, to light; the bytes themselves are dropped.
    std::vector<char> sink(kBlock);
    while (true) {
      auto n = decoder_.Read(sink.data(), sink.size());
      if (!n) return core::Fail(n.error());
      if (*n == 0) return core::Ok();
    }
  }

 private:
  core::Status Failure() const {
    // When the decoder failed, its own error is the cause, and libarchive's message would only
    // repeat it under a tar prefix.
    if (decode_error_) return core::Fail(*decode_error_);
    const char* text = archive_error_string(a_);
    return core::Fail(fmt::format("读取 tar 失败: {}", text != nullptr ? text : "未知错误"));
  }

  // Returning 0 tells libarchive that the input has ended, and -1 that it failed. The buffer has
  // to stay valid until the next call, which is why it is a member and not a local.
  static la_ssize_t OnRead(struct archive* a, void* user, const void** buffer) {
    auto* self = static_cast<TarReader*>(user);
    auto n = self->decoder_.Read(self->block_.data(), self->block_.size());
    if (!n) {
      self->decode_error_ = n.error();
      archive_set_error(a, EIO, "%s", n.error().Message().c_str());
      return -1;
    }
    *buffer = self->block_.data();
    return static_cast<la_ssize_t>(*n);
  }

  Decoder& decoder_;
  struct archive* a_;
  std::vector<char> block_ = std::vector<char>(kBlock);
  std::vector<char> buf_ = std::vector<char>(kBlock);
  std::optional<core::Error> decode_error_;
};

// The name of an entry as the archive carries it.
std::string EntryName(archive_entry* entry) {
  // Falls back to the raw name when no UTF-8 form is available. With neither, the result is empty,
  // and ValidateRuntimeArchiveEntry refuses that as an empty path.
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  return name != nullptr ? std::string(name) : std::string();
}

bool IsFolder(archive_entry* entry) { return archive_entry_filetype(entry) == AE_IFDIR; }

bool IsPlainFile(archive_entry* entry) {
  // The file type alone is not enough, because a hard link in a tar can carry the regular type
  // together with a link target.
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr;
}

// How one pass treats an entry that passed every check.
using EntryVisitor = std::function<core::Status(TarReader& reader, archive_entry* entry, const std::string& name,
                                                const std::string& key)>;

// The refusals of one form.
struct FormRules {
  Form form;
  core::Error UnsafeName(const std::string& name, const core::Error& cause) const {
    // The gzip form passes the validation cause through unchanged, whereas the zstd form replaces
    // it with a message that names the entry.
    if (form == Form::kGzip) return cause;
    return core::Error::New(fmt::format("Runtime Pack 包含不安全路径: {}", core::Quote(name)));
  }
  core::Error Unsupported(const std::string& name) const {
    // The gzip form has one text for both cases, so an unsupported type is reported through
    // Duplicate.
    if (form == Form::kGzip) return Duplicate(name);
    return core::Error::New(fmt::format("Runtime Pack 只能包含目录和普通文件: {}", name));
  }
  static core::Error Duplicate(const std::string& name) {
    return core::Error::New(fmt::format("unsupported or duplicate Runtime Pack entry: {}", name));
  }
  static core::Error TooLarge() { return core::Error::New("Runtime Pack size limit exceeded"); }
};

// Falls back to ErrCanceled when the context carries no error of its own.
core::Error ContextError(const core::Context& ctx) { return ctx.Err().value_or(core::ErrCanceled); }

// One pass over the archive behind fd: every entry is checked, in order,
// then handed to visit. A read failure is returned as read_failure makes
// it; the checks' refusals and visit's errors as they are.
core::Status Pass(const core::Context& ctx, const FormRules& rules, int fd, const std::string& path,
                  const RuntimeArchiveLimits& limits,
                  const std::function<core::Error(const core::Error&)>& read_failure, const EntryVisitor& visit) {
  // Both passes share one descriptor, and the earlier pass has left its offset at the end of the
  // file.
  if (::lseek(fd, 0, SEEK_SET) != 0) return core::Fail(read_failure(SystemError("seek", path, errno)));
  std::unique_ptr<Decoder> decoder;
  if (rules.form == Form::kGzip) {
    decoder = std::make_unique<GzipDecoder>(fd, path);
  } else {
    decoder = std::make_unique<ZstdDecoder>(fd, path);
  }
  // Declared after the decoder so that it is destroyed first, while the decoder it refers to still
  // exists.
  TarReader reader(*decoder);
  if (auto opened = reader.Open(); !opened) return core::Fail(read_failure(opened.error()));

  // Starts empty in each pass, so the names seen in the listing pass do not count as duplicates in
  // the unpacking one.
  std::unordered_set<std::string> keys;
  uint64_t total = 0;
  while (true) {
    if (ctx.Done()) return core::Fail(ContextError(ctx));
    auto next = reader.Next();
    if (!next) return core::Fail(read_failure(next.error()));
    archive_entry* entry = *next;
    if (entry == nullptr) break;

    const std::string name = EntryName(entry);
    if (auto valid = ValidateRuntimeArchiveEntry(name); !valid)
      return core::Fail(rules.UnsafeName(name, valid.error()));
    if (!IsFolder(entry) && !IsPlainFile(entry)) return core::Fail(rules.Unsupported(name));
    std::string key = core::CleanPath(name);
    // Comparing cleaned names means that two spellings which clean to the same path collide here,
    // before the second could write to the first one's target.
    if (!keys.insert(key).second) return core::Fail(FormRules::Duplicate(name));
    const int64_t size = archive_entry_size_is_set(entry) != 0 ? archive_entry_size(entry) : 0;
    // Folders count towards the entry limit as well: with max_entries at 2, the third distinct
    // name is refused.
    if (size < 0 || keys.size() > limits.max_entries) return core::Fail(FormRules::TooLarge());
    // Counts the declared sizes, before any data is read. With a limit of 100, entries of 60 and
    // 50 bytes give 60, which passes, then 110, so the second is refused before visit sees it.
    total += static_cast<uint64_t>(size);
    if (total > limits.max_total_bytes) return core::Fail(FormRules::TooLarge());

    if (auto visited = visit(reader, entry, name, key); !visited) return visited;
  }
  // Runs only after the last entry, so in the unpacking pass damage behind the tar data is
  // reported once the files are written, and the pass still fails.
  if (auto drained = reader.Drain(); !drained) return core::Fail(read_failure(drained.error()));
  return core::Ok();
}

// Copies the current entry's bytes (at most declared) to fd.
core::Status CopyEntryData(const core::Context& ctx, TarReader& reader, int64_t declared, int fd,
                           const std::string& target) {
  uint64_t written = 0;
  while (true) {
    if (ctx.Done()) return core::Fail(ContextError(ctx));
    auto piece = reader.Data();
    if (!piece) return core::Fail(piece.error());
    if (piece->empty()) return core::Ok();
    written += piece->size();
    // Pass budgeted only the declared size, so an entry yielding more would escape the total
    // limit. The test comes before the write, and the excess piece never reaches the file.
    if (written > static_cast<uint64_t>(declared)) return core::Fail(FormRules::TooLarge());
    for (std::string_view rest = *piece; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(SystemError("write", target, errno));
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
}

// Writes the current file entry into a new file at target.
core::Status WriteFileEntry(const core::Context& ctx, TarReader& reader, int64_t declared, const std::string& target) {
  const fs::path parent = fs::path(target).parent_path();
  // An archive may list a file without listing its folders, so these are created here.
  if (auto made = core::MkdirAll(parent, kFolderMode); !made) return made;
  // O_EXCL makes an existing target an error instead of overwriting it, and O_NOFOLLOW refuses a
  // link as the last path component.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return core::Fail(SystemError("create", target, errno));
  core::Status copied = CopyEntryData(ctx, reader, declared, fd, target);
  const int closed = ::close(fd);
  // Kept apart because errno may change before the message is built; the copy's own error is still
  // returned first.
  const int close_err = errno;
  if (!copied) return copied;
  if (closed != 0) return core::Fail(SystemError("close", target, close_err));
  return core::Ok();
}

core::Result<TemporaryTree> Extract(const core::Context& ctx, Form form, const std::string& parent,
                                    const std::string& archive, const RuntimeArchiveLimits& limits) {
  const FormRules rules{form};
  // The file is opened once for both passes, so replacing the path in between cannot make them
  // read different files.
  core::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    const core::Error opened = SystemError("open", archive, errno);
    if (form == Form::kGzip) return core::Fail(opened);
    return core::Fail(core::Error::Wrap("读取 Runtime Pack 目录失败", opened));
  }

  ProgressLine progress("检查 Runtime Pack 目录");
  size_t listed = 0;
  auto list_failure = [form](const core::Error& cause) {
    if (form == Form::kGzip) return cause;
    return core::Error::Wrap("读取 Runtime Pack 目录失败", cause);
  };
  auto listed_entry = [&](TarReader&, archive_entry*, const std::string&, const std::string&) -> core::Status {
    progress.Report(fmt::format("检查 Runtime Pack 目录（{} 个条目）", ++listed));
    return core::Ok();
  };
  // The listing pass finishes before a stage is created, so an archive refused here leaves no
  // folder behind. It also sets listed, the total shown while unpacking.
  if (auto checked = Pass(ctx, rules, fd.Get(), archive, limits, list_failure, listed_entry); !checked) {
    return core::Fail(checked.error());
  }

  auto made = MakeTemporaryTree(parent, kStagePrefix);
  if (!made) return core::Fail(made.error());
  TemporaryTree stage = std::move(*made);

  // Failures of writing an entry; the zstd form names the entry.
  std::string current;
  auto write_failure = [&](const core::Error& cause) {
    if (form == Form::kGzip) return cause;
    // An empty current means that the failure happened between entries, for example while reading
    // the next header, so there is no name to add.
    if (current.empty()) return core::Error::Wrap("解包 Runtime Pack 失败", cause);
    return core::Error::WrapText(fmt::format("解包 Runtime Pack 失败: {}: {}", cause.Message(), current), cause);
  };
  size_t unpacked = 0;
  auto unpack_entry = [&](TarReader& reader, archive_entry* entry, const std::string& name,
                          const std::string& key) -> core::Status {
    // Set for the duration of one entry and cleared after success, which lets write_failure tell
    // whether an entry was being written.
    current = name;
    progress.Report(fmt::format("解包 Runtime Pack（{}/{} 个条目）", ++unpacked, listed));
    // The path uses the cleaned key, the same value that was tested for duplicates, rather than
    // the name as the archive spells it.
    const std::string target = stage.path() + "/" + key;
    core::Status written = IsFolder(entry) ? core::MkdirAll(target, kFolderMode)
                                           : WriteFileEntry(ctx, reader, archive_entry_size(entry), target);
    if (!written) {
      // A cancellation can surface as a failed write, so the context is asked first and its error
      // is returned without the unpacking text around it.
      if (ctx.Done()) return core::Fail(ContextError(ctx));
      return core::Fail(write_failure(written.error()));
    }
    current.clear();
    return core::Ok();
  };
  if (auto unpacked_all = Pass(ctx, rules, fd.Get(), archive, limits, write_failure, unpack_entry); !unpacked_all) {
    return core::Fail(unpacked_all.error());
  }

  // The tree is checked for links and special files before LoadRuntimePack opens anything in it.
  if (auto tree = ValidateExtractedRuntimePackTree(stage.path()); !tree) return core::Fail(tree.error());
  progress.SetStep("校验 Runtime Pack 文件");
  if (auto pack = simulation::LoadRuntimePack(stage.path()); !pack) return core::Fail(pack.error());
  return stage;
}

}  // namespace
}  // namespace runtime_archive_detail

core::Status ValidateRuntimeArchiveEntry(std::string_view name) {
  std::string trimmed(core::TrimUnicodeSpace(name));
  // Folder entries usually end in one slash, so exactly one is dropped before the comparison with
  // the cleaned form.
  if (trimmed.ends_with('/')) trimmed.pop_back();
  if (trimmed.empty() || trimmed == ".") return core::Fail("空路径");
  // A backslash is a separator written the wrong way, never part of a name.
  std::string slashed = trimmed;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string clean = core::CleanPath(slashed);
  // A name must already be in its clean form. "a\b" becomes "a/b" in slashed and no longer matches
  // trimmed, so it is refused; absolute paths, paths that climb out with ".." and names with a
  // colon are refused as well.
  if (clean != trimmed || clean.starts_with('/') || clean == ".." || clean.starts_with("../") ||
      clean.find(':') != std::string::npos) {
    return core::Fail("路径不安全");
  }
  return core::Ok();
}

core::Status ValidateExtractedRuntimePackTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Links to folders are not descended into, so the walk stays inside root. If root cannot be
  // opened, ec is set, the loop is skipped and the error is reported at the end.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // symlink_status looks at the link itself, so a link to a regular file is refused too.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      return core::Fail(
          fmt::format("Runtime Pack 只能包含目录和普通文件: {}", it->path().lexically_relative(root).string()));
    }
  }
  // Reached by a failed open, step or status call alike, so a walk that was cut short does not
  // pass as a complete check.
  if (ec) return core::Fail(fmt::format("读取 Runtime Pack 目录 {} 失败: {}", root, ec.message()));
  return core::Ok();
}

core::Result<TemporaryTree> ExtractRuntimePackArchive(const core::Context& ctx, const std::string& parent,
                                                      const std::string& archive, const RuntimeArchiveLimits& limits) {
  using namespace runtime_archive_detail;
  // The choice rests on the file name alone: "pack.tar.gz" is read as gzip, and a name with any
  // other ending is read as zstd.
  if (archive.ends_with(kGzipSuffix)) return ExtractRuntimePackGzip(ctx, parent, archive, limits);
  return Extract(ctx, Form::kZstd, parent, archive, limits);
}

core::Result<TemporaryTree> ExtractRuntimePackGzip(const core::Context& ctx, const std::string& parent,
                                                   const std::string& archive, const RuntimeArchiveLimits& limits) {
  using namespace runtime_archive_detail;
  // Skips the suffix test, so a caller can have a file read as gzip whatever it is called.
  return Extract(ctx, Form::kGzip, parent, archive, limits);
}

}  // namespace talveron::cli
