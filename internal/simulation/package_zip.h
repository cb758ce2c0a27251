// ZIP archives held in memory, for scene packages (libzip underneath, kept
// out of this header). The writer makes Deflate entries with fixed
// attributes; the reader lists the central directory with raw names and
// reads an entry through a byte limit, so that an entry whose data inflates
// beyond what the archive declares never fills memory.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

struct zip;         // NOLINT(readability-identifier-naming): libzip's own name
struct zip_source;  // NOLINT(readability-identifier-naming): libzip's own name

namespace talveron::simulation {

// Builds an archive in memory. Not safe for concurrent use.
class PackageZipWriter {
 public:
  static core::Result<PackageZipWriter> New();
  ~PackageZipWriter();
  PackageZipWriter(PackageZipWriter&& other) noexcept;
  PackageZipWriter& operator=(PackageZipWriter&&) = delete;
  PackageZipWriter(const PackageZipWriter&) = delete;

  // Adds one Deflate entry: Unix mode 0640 of a regular file, DOS date and
  // time 0, no extra timestamp. The writer keeps the data until Finish.
  core::Status Add(const std::string& name, std::string data);
  // Closes the archive and returns its bytes. The writer is used up.
  core::Result<std::string> Finish();

 private:
  PackageZipWriter(zip* archive, zip_source* buffer) : archive_(archive), buffer_(buffer) {}
  zip* archive_;
  zip_source* buffer_;                // the archive's bytes, kept past the close
  std::deque<std::string> contents_;  // entry data, alive until the close
};

struct PackageZipEntry {
  uint64_t index = 0;
  std::string name;            // raw bytes as recorded (NUL bytes kept)
  uint64_t declared_size = 0;  // the uncompressed size the archive records
  bool folder = false;         // a folder by its attributes or a trailing "/"
  bool encrypted = false;
};

// An archive opened read-only from bytes that must outlive it. Not safe
// for concurrent use.
class PackageZipReader {
 public:
  // Reads the central directory; the library's complaint when the bytes
  // are no archive.
  static core::Result<PackageZipReader> Open(std::string_view bytes);
  ~PackageZipReader();
  PackageZipReader(PackageZipReader&& other) noexcept;
  PackageZipReader& operator=(PackageZipReader&&) = delete;
  PackageZipReader(const PackageZipReader&) = delete;

  // The entries in central-directory order.
  const std::vector<PackageZipEntry>& Entries() const { return entries_; }

  // The outcome of reading one entry.
  enum class ReadFailure { kNone, kOpen, kRead, kTooLong };
  struct Content {
    ReadFailure failure = ReadFailure::kNone;
    core::Error error = core::Error::New("");  // set with kOpen and kRead
    std::string data;
  };
  // The entry's data, reading at most limit + 1 bytes: kOpen when the
  // library cannot open it (an unsupported method, say), kRead for a read
  // error (a damaged stream or checksum, an encrypted entry), kTooLong when
  // it yields more than limit bytes.
  Content Read(const PackageZipEntry& entry, uint64_t limit);

 private:
  PackageZipReader(zip* archive, std::vector<PackageZipEntry> entries)
      : archive_(archive), entries_(std::move(entries)) {}
  zip* archive_;
  std::vector<PackageZipEntry> entries_;
};

// The entry names of the archive's central directory as recorded, or
// nothing when the directory cannot be found or walked.
std::optional<std::vector<std::string>> RawCentralDirectoryNames(std::string_view bytes);

}  // namespace talveron::simulation
