// Reading ZIP archives through their central directory (libzip underneath,
// kept out of this header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/error.h"

struct zip;       // NOLINT(readability-identifier-naming): libzip's own name
struct zip_file;  // NOLINT(readability-identifier-naming): libzip's own name

namespace talveron::skillarchive {

// What an entry holds, from the file mode the archive records for it: the
// Unix mode in the external attributes of archives made on Unix-like
// systems, the MS-DOS attributes otherwise (any other maker: a regular
// file). A name ending in "/" is always a folder, unless the mode says link.
enum class ZipEntryKind { kRegular, kFolder, kLink, kOther };

struct ZipEntry {
  uint64_t index = 0;
  std::string name;  // as recorded, raw bytes
  int64_t size = 0;  // the uncompressed size the archive records
  ZipEntryKind kind = ZipEntryKind::kRegular;
};

// One entry opened for reading its uncompressed data.
class ZipEntryReader {
 public:
  ~ZipEntryReader();
  ZipEntryReader(ZipEntryReader&& other) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) = delete;
  ZipEntryReader(const ZipEntryReader&) = delete;

  // Reads up to size bytes; 0 at the end of the data. A damaged entry (a
  // checksum that does not match included) fails.
  core::Result<size_t> Read(char* buffer, size_t size);
  // Closes the entry; reports the reader's last complaint, if any.
  core::Status Close();

 private:
  friend class ZipArchive;
  ZipEntryReader(zip_file* file, std::string name) : file_(file), name_(std::move(name)) {}
  zip_file* file_;
  std::string name_;
};

// Open's refusal of an archive with more entries than allowed.
extern const core::Error ErrZipTooManyEntries;  // "ZIP 归档条目过多"

// An archive opened read-only. Not safe for concurrent use.
class ZipArchive {
 public:
  // Opens the archive and reads its central directory. Fails with
  // "读取 ZIP 归档 <path> 失败: <reason>" for a file that cannot be read,
  // is not a ZIP archive or has a damaged directory, and with
  // ErrZipTooManyEntries when it holds more than max_entries entries
  // (before they are listed).
  static core::Result<ZipArchive> Open(const std::string& path, size_t max_entries = SIZE_MAX);

  ~ZipArchive();
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;

  // The entries in the order of the central directory.
  const std::vector<ZipEntry>& Entries() const { return entries_; }
  // Opens an entry's data: "打开 ZIP 条目 <name> 失败: <reason>" (for example
  // an unsupported compression method or an encrypted entry).
  core::Result<ZipEntryReader> OpenEntry(const ZipEntry& entry);

 private:
  ZipArchive(zip* archive, std::vector<ZipEntry> entries) : archive_(archive), entries_(std::move(entries)) {}
  zip* archive_;
  std::vector<ZipEntry> entries_;
};

}  // namespace talveron::skillarchive
