/*
 * Writes and reads ZIP archives in memory with libzip, and parses the central directory by hand
 * where the library changes what is recorded. The writer runs New, then Add for each entry, then
 * Finish, which closes the archive, copies out its bytes and patches the date fields. The reader
 * lists all entries once in Open and inflates single entries on demand in Read. Both sides share
 * the directory walk: the writer uses it to find the headers to patch, the reader to get names
 * with their exact bytes.
 */
#include "internal/simulation/package_zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace talveron::simulation {

namespace {
namespace package_zip_detail {

// The file mode export writes: a regular file, rw-r-----.
constexpr uint32_t kEntryMode = S_IFREG | 0640;
// MS-DOS attribute bit of a folder.
constexpr uint32_t kDosFolder = 0x10;
// Piece size of entry reads.
constexpr size_t kReadPiece = 64 * 1024;

// Returns a copy, because the message belongs to the error object: callers take the text first and
// call zip_error_fini after it.
std::string ErrorText(zip_error_t* error) { return zip_error_strerror(error); }

// For calls such as zip_fclose that return a bare error code; a temporary error object turns it
// into text.
std::string CodeText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// The trailing slash decides first, then the attributes, read according to the system that wrote
// them. Unix keeps the file mode in the upper 16 bits: 0x41ED0000 gives mode 0x41ED, whose type
// bits 0x4000 are S_IFDIR. An entry whose attributes cannot be read counts as a file.
bool FolderByAttributes(zip_t* archive, uint64_t index, const std::string& name) {
  if (name.ends_with('/')) return true;
  uint8_t opsys = ZIP_OPSYS_DOS;
  uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) return ((attributes >> 16) & S_IFMT) == S_IFDIR;
  return (attributes & kDosFolder) != 0;
}

// Little-endian: the bytes 34 12 (hex) give 0x1234. The cast to uint8_t keeps a negative char from
// spreading its sign bits. None of these readers checks bounds, so the caller must know that all
// bytes from at on exist.
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t U32(std::string_view b, size_t at) { return U16(b, at) | (static_cast<uint32_t>(U16(b, at + 2)) << 16); }
uint64_t U64(std::string_view b, size_t at) { return U32(b, at) | (static_cast<uint64_t>(U32(b, at + 4)) << 32); }

constexpr size_t kHeaderSize = 46;       // a central directory record without its variable parts
constexpr size_t kLocalHeaderSize = 30;  // a local header without its variable parts

// Calls record(offset) for the offset of every central directory record,
// in order; false when the directory cannot be found or walked.
template <typename Fn>
bool WalkCentralDirectory(std::string_view b, Fn&& record) {
  constexpr uint32_t kEnd = 0x06054b50, kEnd64 = 0x06064b50, kLocator64 = 0x07064b50, kHeader = 0x02014b50;
  constexpr size_t kEndSize = 22, kLocatorSize = 20, kEnd64Size = 56;
  // The subtractions below rely on at least kEndSize bytes being there.
  if (b.size() < kEndSize) return false;
  // The end record is the last one whose comment reaches the end exactly.
  size_t end = std::string_view::npos;
  // The comment length is a 16-bit field, so the end record starts at most 22 + 65535 bytes before
  // the end. For 100000 bytes the search stops at offset 34443.
  const size_t lowest = b.size() >= kEndSize + 0xFFFF ? b.size() - kEndSize - 0xFFFF : 0;
  // The first offset tried is size - 22, the last one where a whole end record fits, and lowest
  // itself is still tried. The decrement inside the condition lets the unsigned counter reach 0
  // without a wrapped value being used.
  for (size_t at = b.size() - kEndSize + 1; at-- > lowest;) {
    if (U32(b, at) == kEnd && at + kEndSize + U16(b, at + 20) == b.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return false;
  uint64_t count = U16(b, end + 10);
  uint64_t offset = U32(b, end + 16);
  // A field at its maximum means that the real value is in the ZIP64 end record. That is found
  // through the locator directly before the end record, and without a locator the walk fails.
  if (count == 0xFFFF || offset == 0xFFFFFFFF) {
    if (end < kLocatorSize || U32(b, end - kLocatorSize) != kLocator64) return false;
    const uint64_t at = U64(b, end - kLocatorSize + 8);
    // Comparing at with the size first keeps the subtraction from wrapping, and makes the cast to
    // size_t lossless.
    if (at > b.size() || b.size() - at < kEnd64Size || U32(b, static_cast<size_t>(at)) != kEnd64) return false;
    count = U64(b, static_cast<size_t>(at) + 32);
    offset = U64(b, static_cast<size_t>(at) + 48);
  }
  uint64_t at = offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (at > b.size() || b.size() - at < kHeaderSize || U32(b, static_cast<size_t>(at)) != kHeader) return false;
    const size_t p = static_cast<size_t>(at);
    // Lengths of the name, the extra field and the comment. A record with a 10-byte name, 24 extra
    // bytes and no comment takes 46 + 34 = 80 bytes.
    const uint64_t rest = uint64_t{U16(b, p + 28)} + U16(b, p + 30) + U16(b, p + 32);
    // Checked before the callback runs, so record() may read the fixed part and all variable parts
    // without checks of its own.
    if (b.size() - at - kHeaderSize < rest) return false;
    record(p);
    at += kHeaderSize + rest;
  }
  return true;
}

}  // namespace package_zip_detail
}  // namespace

core::Result<PackageZipWriter> PackageZipWriter::New() {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) {
    std::string text = package_zip_detail::ErrorText(&error);
    zip_error_fini(&error);
    return core::Fail(fmt::format("创建 ZIP 缓冲区失败: {}", text));
  }
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    std::string text = package_zip_detail::ErrorText(&error);
    zip_error_fini(&error);
    // The archive takes over the source only when the open succeeds; after a failure it still has
    // to be freed here.
    zip_source_free(buffer);
    return core::Fail(fmt::format("创建 ZIP 归档失败: {}", text));
  }
  zip_error_fini(&error);
  // The archive releases its source when it closes; the bytes are read
  // from it after that.
  zip_source_keep(buffer);
  return PackageZipWriter(archive, buffer);
}

// An unfinished archive is discarded without being written, then the writer's own reference to the
// buffer is dropped. Both pointers are null in a moved-from writer, so nothing is released twice.
PackageZipWriter::~PackageZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
  if (buffer_ != nullptr) zip_source_free(buffer_);
}

// Open sources point into the strings of contents_. Moving the deque hands over its storage and
// leaves the strings at their addresses, so those pointers stay valid.
PackageZipWriter::PackageZipWriter(PackageZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      buffer_(std::exchange(other.buffer_, nullptr)),
      contents_(std::move(other.contents_)) {}

core::Status PackageZipWriter::Add(const std::string& name, std::string data) {
  if (archive_ == nullptr) return core::Fail("ZIP 归档已关闭");
  // libzip does not copy the data and reads it only at the close. A deque keeps earlier elements
  // in place as it grows, which a vector would not.
  const std::string& kept = contents_.emplace_back(std::move(data));
  zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
  if (source == nullptr) {
    return core::Fail(fmt::format("写入 ZIP 条目 {} 失败: {}", name, zip_strerror(archive_)));
  }
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // Only a successful zip_file_add takes over the source.
    zip_source_free(source);
    return core::Fail(fmt::format("写入 ZIP 条目 {} 失败: {}", name, zip_strerror(archive_)));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // The mode goes into the upper 16 bits, where Unix attributes are kept: 0x81A0 becomes
  // 0x81A00000. The zero date set here is not enough by itself; Finish clears the fields again in
  // the bytes.
  if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive_, i, 0, 0, 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, package_zip_detail::kEntryMode << 16) != 0) {
    return core::Fail(fmt::format("写入 ZIP 条目 {} 失败: {}", name, zip_strerror(archive_)));
  }
  return core::Ok();
}

core::Result<std::string> PackageZipWriter::Finish() {
  if (archive_ == nullptr) return core::Fail("ZIP 归档已关闭");
  // The entries are compressed during this call, so contents_ must still be alive. A failed close
  // leaves the archive open: its message is copied first, then the archive is discarded.
  if (zip_close(archive_) != 0) {
    std::string text = zip_strerror(archive_);
    zip_discard(std::exchange(archive_, nullptr));
    return core::Fail(fmt::format("关闭 ZIP 归档失败: {}", text));
  }
  archive_ = nullptr;
  contents_.clear();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer_, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return core::Fail(fmt::format("读取 ZIP 归档失败: {}", package_zip_detail::ErrorText(zip_source_error(buffer_))));
  }
  std::string bytes(static_cast<size_t>(st.size), '\0');
  if (zip_source_open(buffer_) != 0) {
    return core::Fail(fmt::format("读取 ZIP 归档失败: {}", package_zip_detail::ErrorText(zip_source_error(buffer_))));
  }
  const zip_int64_t n = zip_source_read(buffer_, bytes.data(), bytes.size());
  zip_source_close(buffer_);
  // A short read counts as a failure too, since the rest of bytes would be zero filler.
  if (n < 0 || static_cast<uint64_t>(n) != bytes.size()) {
    return core::Fail(fmt::format("读取 ZIP 归档失败: {}", package_zip_detail::ErrorText(zip_source_error(buffer_))));
  }
  // The library keeps modification times as calendar times and writes the
  // zero DOS date back as a real date in the local headers: both headers
  // get the zero fields here (no checksum covers them).
  using namespace package_zip_detail;
  // The walk sees bytes through a view while the callback changes them. That works because the
  // fills overwrite in place and never resize the string, and they touch no field that the walk
  // reads.
  const bool walked = WalkCentralDirectory(bytes, [&](size_t record) {
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(record + 12), 4, '\0');
    const size_t local = U32(bytes, record + 42);
    // A local header that would reach past the end is left alone.
    if (local + kLocalHeaderSize <= bytes.size()) {
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(local + 10), 4, '\0');
    }
  });
  if (!walked) return core::Fail("读取 ZIP 归档失败: 中央目录不可读");
  return bytes;
}

core::Result<PackageZipReader> PackageZipReader::Open(std::string_view bytes) {
  using namespace package_zip_detail;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = ErrorText(&error);
    zip_error_fini(&error);
    return core::Fail(text);
  }
  // From here on the archive owns the source, so the later error path only discards the archive.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    std::string text = ErrorText(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return core::Fail(text);
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // The library reads names as C strings and turns NUL bytes into blanks;
  // the recorded names come from the directory itself when it can be
  // walked and agrees on the count.
  std::optional<std::vector<std::string>> raw = RawCentralDirectoryNames(bytes);
  // Names are matched to entries by position. If the counts differ, one extra or missing record
  // would shift the names, so the library's names are used for all entries instead.
  if (raw && raw->size() != static_cast<size_t>(std::max<zip_int64_t>(count, 0))) raw.reset();
  std::vector<PackageZipEntry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (name == nullptr || zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0) {
      std::string text = fmt::format("第 {} 个条目不可读: {}", i + 1, zip_strerror(archive));
      zip_discard(archive);
      return core::Fail(text);
    }
    PackageZipEntry entry;
    entry.index = index;
    entry.name = raw ? (*raw)[index] : std::string(name);
    // Zero stands for an unrecorded size as well as for an empty entry. Read uses it only to
    // reserve room.
    entry.declared_size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    entry.folder = FolderByAttributes(archive, index, entry.name);
    entry.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
    entries.push_back(std::move(entry));
  }
  return PackageZipReader(archive, std::move(entries));
}

PackageZipReader::~PackageZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

PackageZipReader::PackageZipReader(PackageZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), entries_(std::move(other.entries_)) {}

// Every failure is reported in the result's failure field, and the data is then empty, so part of
// an entry is never returned.
PackageZipReader::Content PackageZipReader::Read(const PackageZipEntry& entry, uint64_t limit) {
  Content out;
  if (entry.encrypted) {
    out.failure = ReadFailure::kRead;
    out.error = core::Error::New(fmt::format("ZIP 条目 {} 已加密", entry.name));
    return out;
  }
  zip_file_t* file = zip_fopen_index(archive_, entry.index, 0);
  if (file == nullptr) {
    out.failure = ReadFailure::kOpen;
    out.error = core::Error::New(fmt::format("打开 ZIP 条目 {} 失败: {}", entry.name, zip_strerror(archive_)));
    return out;
  }
  // Room for what the archive declares, never more than the limit; the
  // data then grows only as far as the limit and one byte.
  out.data.reserve(static_cast<size_t>(std::min(entry.declared_size, limit)));
  char piece[package_zip_detail::kReadPiece];
  for (;;) {
    // With limit 100 and 100 bytes read, room is 1: one more byte proves the entry too long, while
    // a read of 0 means it fits exactly.
    const uint64_t room = limit + 1 - out.data.size();
    const zip_int64_t n = zip_fread(file, piece, std::min<uint64_t>(sizeof piece, room));
    if (n < 0) {
      out.failure = ReadFailure::kRead;
      out.error = core::Error::New(
          fmt::format("读取 ZIP 条目 {} 失败: {}", entry.name, zip_error_strerror(zip_file_get_error(file))));
      break;
    }
    if (n == 0) break;
    out.data.append(piece, static_cast<size_t>(n));
    if (out.data.size() > limit) {
      out.failure = ReadFailure::kTooLong;
      break;
    }
  }
  // Runs on every path after a successful open. An error at the close turns a good read into kRead
  // but does not replace a failure found earlier.
  const int closed = zip_fclose(file);
  if (out.failure == ReadFailure::kNone && closed != 0) {
    out.failure = ReadFailure::kRead;
    out.error =
        core::Error::New(fmt::format("读取 ZIP 条目 {} 失败: {}", entry.name, package_zip_detail::CodeText(closed)));
  }
  if (out.failure != ReadFailure::kNone) out.data = std::string();
  return out;
}

// Each name starts 46 bytes into its record and takes its length from offset 28, so NUL bytes do
// not end it. The names are copies and do not depend on b afterwards.
std::optional<std::vector<std::string>> RawCentralDirectoryNames(std::string_view b) {
  using namespace package_zip_detail;
  std::vector<std::string> names;
  const bool walked = WalkCentralDirectory(
      b, [&](size_t record) { names.emplace_back(b.substr(record + kHeaderSize, U16(b, record + 28))); });
  if (!walked) return std::nullopt;
  return names;
}

}  // namespace talveron::simulation
