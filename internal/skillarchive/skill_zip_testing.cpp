/*
 * Builds small ZIP archives in memory, field by field, so that tests can choose names, modes and
 * sizes freely, and offers helpers for manifests and files on disk. The entry helpers fill in a
 * TestZipEntry, and MakeTestZip turns a list of them into local headers with data, then the
 * central directory, then the end record. Large runs of zeros are assembled from one compressed
 * block and cached by size, so an entry beyond a size limit costs little memory and time.
 */
#include "internal/skillarchive/skill_zip_testing.h"

#include <zlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::skillarchive {

namespace {

// The bytes to store and the CRC-32 of the contents before compression, which is what both ZIP
// headers record.
struct Deflated {
  std::string data;
  uint32_t crc = 0;
};

Deflated Deflate(std::string_view plain) {
  z_stream z{};
  // Negative window bits make zlib write a raw deflate stream without its own header and trailer,
  // the form ZIP stores.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  Deflated out;
  out.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  int64_t left = static_cast<int64_t>(plain.size());
  const char* next = plain.data();
  char buffer[1 << 16];
  for (;;) {
    // Input goes in pieces of at most 1 MiB. Empty input gives one piece of 0 bytes with Z_FINISH,
    // which still produces the valid end of a stream.
    const auto chunk = static_cast<uInt>(std::min<int64_t>(left, 1 << 20));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
    z.avail_in = chunk;
    out.crc = static_cast<uint32_t>(crc32(out.crc, reinterpret_cast<const Bytef*>(next), chunk));
    left -= chunk;
    next += chunk;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full output buffer means more may be waiting, so the same input step repeats; the last
    // piece repeats until zlib reports the end of the stream.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      out.data.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

constexpr int64_t kZeroBlock = 1 << 20;

// One mebibyte of zeros deflated and ended with a full flush: byte-aligned
// blocks that refer to nothing before them, so that the same bytes repeated
// stand for any whole number of mebibytes of zeros.
const std::string& FlushedZeroBlock() {
  static const std::string block = [] {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
    const std::string zeros(kZeroBlock, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    std::string out;
    char buffer[1 << 16];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      // The stream is never finished, so no block in it is marked as the last. That is why copies
      // can be joined and why an ending must follow them.
      deflate(&z, Z_FULL_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    deflateEnd(&z);
    return out;
  }();
  return block;
}

// Zero-filled contents: the flushed block once per whole mebibyte, then the
// rest deflated to the end of the stream. Each size is made once.
const Deflated& DeflatedZeros(int64_t size) {
  static core::Mutex mu;
  static std::map<int64_t, Deflated> cache;
  // The lock covers lookup, building and insertion. The reference returned stays valid afterwards,
  // because a map does not move its elements on insertion and nothing is erased here.
  core::MutexLock lock(mu);
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  // For 104,857,601 bytes this gives 100 blocks and a rest of 1 byte.
  const int64_t blocks = size / kZeroBlock;
  const std::string rest(static_cast<size_t>(size % kZeroBlock), '\0');
  // Needed even when the rest is empty, since it supplies the final block that ends the stream.
  Deflated zeros = Deflate(rest);
  const std::string& block = FlushedZeroBlock();
  std::string data;
  data.reserve(static_cast<size_t>(blocks) * block.size() + zeros.data.size());
  for (int64_t i = 0; i < blocks; ++i) data += block;
  data += zeros.data;
  const std::string block_zeros(kZeroBlock, '\0');
  // The checksum covers the plain zeros, not the compressed bytes, so it is computed over every
  // block and the rest, replacing the one Deflate made for the rest alone.
  uLong crc = crc32(0, nullptr, 0);
  for (int64_t i = 0; i < blocks; ++i) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block_zeros.data()), static_cast<uInt>(block_zeros.size()));
  }
  crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size()));
  zeros.data = std::move(data);
  zeros.crc = static_cast<uint32_t>(crc);
  return cache.emplace(size, std::move(zeros)).first->second;
}

// ZIP numbers are little-endian. Put32 of 0x04034b50 writes the low half first, giving the bytes
// 50 4b 03 04.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

}  // namespace

TestZipEntry ZipFile(std::string name, std::string data) {
  TestZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

TestZipEntry ZipFolder(std::string name) {
  TestZipEntry e;
  // The slash is added here, so callers pass "s" and the entry is named "s/"; mode 040755 marks it
  // as a folder as well.
  e.name = std::move(name) + "/";
  e.unix_mode = 040755;
  return e;
}

TestZipEntry ZipLink(std::string name, std::string target) {
  TestZipEntry e;
  e.name = std::move(name);
  // A ZIP archive keeps the target of a link as the entry's data, and mode 0120777 carries the
  // link type.
  e.data = std::move(target);
  e.unix_mode = 0120777;
  return e;
}

std::string MakeTestZip(const std::vector<TestZipEntry>& entries) {
  constexpr uint32_t kDosTime = 0x6000;  // 12:00:00
  // The date packs the years since 1980, the month and the day: 45 << 9 is 0x5a00, 1 << 5 adds
  // 0x20 and the day adds 1.
  constexpr uint32_t kDosDate = 0x5a21;  // 2025-01-01
  std::string out, central;
  for (const TestZipEntry& e : entries) {
    Deflated owned;
    const Deflated* d = nullptr;
    // Under any method but 8, which is deflate, the data goes in uncompressed while the headers
    // still carry the method given.
    if (e.method != 8) {
      owned.data = e.data;
      owned.crc = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
      d = &owned;
    } else if (e.zeros > 0) {
      // Points into the cache instead of copying; owned stays empty in this case.
      d = &DeflatedZeros(e.zeros);
    } else {
      owned = Deflate(e.data);
      d = &owned;
    }
    const auto size = static_cast<uint32_t>(e.zeros > 0 ? e.zeros : static_cast<int64_t>(e.data.size()));
    // Taken before the local header is appended, because the central record must point at the
    // header's first byte.
    const auto offset = static_cast<uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, e.method);
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, d->crc);
    Put32(out, static_cast<uint32_t>(d->data.size()));
    Put32(out, size);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += d->data;

    // For system 3, Unix, the mode fills the upper half and a folder also gets the DOS bit: 040755
    // gives 0x41ed0010. Other systems use the DOS attributes as given.
    const uint32_t external =
        e.opsys == 3 ? (e.unix_mode << 16) | ((e.unix_mode & 0170000) == 040000 ? 0x10 : 0) : e.dos_attributes;
    Put32(central, 0x02014b50);
    Put16(central, (uint32_t{e.opsys} << 8) | 20);
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, e.method);
    Put16(central, kDosTime);
    Put16(central, kDosDate);
    Put32(central, d->crc);
    Put32(central, static_cast<uint32_t>(d->data.size()));
    Put32(central, size);
    Put16(central, static_cast<uint32_t>(e.name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, external);
    Put32(central, offset);
    central += e.name;
  }
  // Must be read before the directory is appended, as the end record states where it starts.
  const auto central_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The count is written twice, for this disk and for the whole archive. Each field has 16 bits,
  // which is enough for the 10,001 entries of the limit test.
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, central_offset);
  Put16(out, 0);
  return out;
}

std::string RobotSkillManifest(std::string_view name, std::string_view version, std::string_view extra,
                               std::string_view body) {
  // The extra text stands directly before the closing "---", so it must end with its own newline
  // or the two would run together.
  return fmt::format(
      "---\n"
      "name: {}\n"
      "description: Picks a cup\n"
      "  from the table.\n"
      "category: robot_skill\n"
      "version: \"{}\"\n"
      "required_actions:\n"
      "  - type: move_arm\n"
      "stop_actions:\n"
      "  - type: stop_arm\n"
      "{}"
      "---\n"
      "{}\n",
      name, version, extra, body);
}

void WriteTestFile(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A fatal assertion leaves only this function, so a caller that cannot go on without the file
  // has to check for failure itself.
  ASSERT_TRUE(f.good()) << path;
}

}  // namespace talveron::skillarchive
