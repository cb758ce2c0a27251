/*
 * Wraps libzip so that an archive is listed once and its entries are then read one at a time.
 * Opening checks the number of entries, copies each name, size and kind into plain structs, and
 * hands the libzip handle to the ZipArchive it returns. An entry opened from that archive becomes
 * a ZipEntryReader with a handle of its own. Moving either object empties the source, so each
 * handle is released once.
 */
#include "internal/skillarchive/skill_zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <fmt/format.h>

#include <utility>

namespace talveron::skillarchive {

const core::Error ErrZipTooManyEntries = core::Error::New("ZIP 归档条目过多");

namespace {

// MS-DOS attribute bit of a folder.
constexpr uint32_t kDosFolder = 0x10;

std::string ZipErrorText(int code) {
  // The text belongs to the error object, so it is copied into a string before zip_error_fini
  // releases it.
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

ZipEntryKind ZipKindOf(zip_t* archive, uint64_t index, const std::string& name) {
  uint8_t opsys = ZIP_OPSYS_DOS;
  uint32_t attributes = 0;
  // When the attributes cannot be read, the entry is treated as DOS without any set, which leaves
  // the trailing "/" of the name to decide.
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    opsys = ZIP_OPSYS_DOS;
    attributes = 0;
  }
  const bool named_folder = name.ends_with('/');
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    // The Unix mode sits in the upper 16 bits. For mode 0120777 the mask leaves 0120000, a link,
    // and this is tested first so that a name ending in "/" cannot hide it.
    const uint32_t type = (attributes >> 16) & S_IFMT;
    if (type == S_IFLNK) return ZipEntryKind::kLink;
    if (named_folder || type == S_IFDIR) return ZipEntryKind::kFolder;
    // A type of 0 means that the archive records permissions without a file type; such an entry
    // counts as a regular file.
    if (type == 0 || type == S_IFREG) return ZipEntryKind::kRegular;
    return ZipEntryKind::kOther;
  }
  if (named_folder || (attributes & kDosFolder) != 0) return ZipEntryKind::kFolder;
  return ZipEntryKind::kRegular;
}

}  // namespace

ZipEntryReader::~ZipEntryReader() {
  if (file_ != nullptr) zip_fclose(file_);
}

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), name_(std::move(other.name_)) {}

core::Result<size_t> ZipEntryReader::Read(char* buffer, size_t size) {
  if (file_ == nullptr) return core::Fail(fmt::format("读取 ZIP 条目 {} 失败: 条目已关闭", name_));
  const zip_int64_t n = zip_fread(file_, buffer, size);
  if (n < 0) {
    return core::Fail(fmt::format("读取 ZIP 条目 {} 失败: {}", name_, zip_error_strerror(zip_file_get_error(file_))));
  }
  return static_cast<size_t>(n);
}

core::Status ZipEntryReader::Close() {
  if (file_ == nullptr) return core::Ok();
  // The handle is given up before the result is known, so a second Close succeeds without doing
  // anything and the destructor leaves it alone.
  const int code = zip_fclose(std::exchange(file_, nullptr));
  if (code != 0) return core::Fail(fmt::format("关闭 ZIP 条目 {} 失败: {}", name_, ZipErrorText(code)));
  return core::Ok();
}

core::Result<ZipArchive> ZipArchive::Open(const std::string& path, size_t max_entries) {
  struct stat st{};
  // An empty file is no archive, although the library would read it as
  // one without entries.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    return core::Fail(fmt::format("读取 ZIP 归档 {} 失败: 文件为空，不是 ZIP 归档", path));
  }
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return core::Fail(fmt::format("读取 ZIP 归档 {} 失败: {}", path, ZipErrorText(code)));

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count > 0 && static_cast<uint64_t>(count) > max_entries) {
    // No ZipArchive owns the handle yet, so each failure from here to the end of the loop must
    // discard it itself.
    zip_discard(archive);
    return core::Fail(ErrZipTooManyEntries);
  }
  std::vector<ZipEntry> entries;
  entries.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint64_t>(i);
    zip_stat_t st_entry;
    zip_stat_init(&st_entry);
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (name == nullptr || zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st_entry) != 0) {
      // The reason is copied first because discarding the archive frees the error it points to.
      std::string reason = zip_error_strerror(zip_get_error(archive));
      zip_discard(archive);
      return core::Fail(fmt::format("读取 ZIP 归档 {} 失败: 第 {} 个条目不可读: {}", path, i + 1, reason));
    }
    ZipEntry entry;
    entry.index = index;
    entry.name = name;
    // An entry without a recorded size gets 0, so callers that set limits must also count the
    // bytes they read.
    entry.size = (st_entry.valid & ZIP_STAT_SIZE) != 0 ? static_cast<int64_t>(st_entry.size) : 0;
    entry.kind = ZipKindOf(archive, index, entry.name);
    entries.push_back(std::move(entry));
  }
  return ZipArchive(archive, std::move(entries));
}

ZipArchive::~ZipArchive() {
  // Read-only: nothing to write back.
  if (archive_ != nullptr) zip_discard(archive_);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), entries_(std::move(other.entries_)) {}

// The index alone picks the entry and the name serves the messages, so pass an entry from this
// archive's own list. Use the reader while the archive is still open.
core::Result<ZipEntryReader> ZipArchive::OpenEntry(const ZipEntry& entry) {
  zip_file_t* file = zip_fopen_index(archive_, entry.index, 0);
  if (file == nullptr) {
    return core::Fail(
        fmt::format("打开 ZIP 条目 {} 失败: {}", entry.name, zip_error_strerror(zip_get_error(archive_))));
  }
  return ZipEntryReader(file, entry.name);
}

}  // namespace talveron::skillarchive
