/*
 * Builds package fixtures as plain strings: YAML manifest text, a JSON layout document, raw
 * Deflate streams and complete ZIP archives. The archive is put together byte by byte, so an
 * entry's header can disagree with its data. Each entry's local record goes straight to the output
 * while its directory record gathers in a second string, which is appended after the last entry.
 * zlib supplies only the compression and the checksum.
 */
#include "internal/simulation/scene_package_testing.h"

#include <zlib.h>

#include "pkg/core/json.h"

#include <cstdlib>

namespace talveron::simulation::testing {

namespace {

// Writes the low byte first, as ZIP requires, and drops all bits above the lowest 16. Put32 of
// 0x04034b50 therefore emits the bytes 50 4b 03 04.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Feeds pieces of input to a raw Deflate stream.
class Deflater {
 public:
  Deflater() {
    // The negative window size selects raw Deflate without a zlib header or trailer, the form in
    // which a ZIP entry holds its data.
    if (deflateInit2(&z_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  }
  ~Deflater() { deflateEnd(&z_); }
  void Feed(std::string_view in, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    int rc;
    // A full buffer means output may still be pending, so deflate is called again; Z_FINISH must
    // also repeat until the stream reports its end. Z_BUF_ERROR only says that no progress was
    // possible and is tolerated.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) std::abort();
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  std::string out;

 private:
  z_stream z_{};
};

}  // namespace

std::string PackageManifest(const std::string& extra, const std::string& layouts, const std::string& profile) {
  // The arguments are pasted in without quoting, so they must already be YAML text.
  return "schema_version: 1\nscene_id: scene-x\nname: Imported\ncompatible_runtime_profile: " + profile +
         "\nlayouts: " + layouts + "\n" + extra;
}

std::string PackageLayout(const std::string& layout_name, const std::string& extra_key) {
  core::Json document = {
      {"id", "scene-doc-old"},          {"project_id", "p-old"},
      {"scene_id", "scene-old"},        {"layout_id", "a"},
      {"layout_name", layout_name},     {"name", "Old"},
      {"scene_kind", "scene_document"}, {"revision", 7},
      {"status", "published"},          {"version", 3},
      {"assets", core::Json::array()},  {"nodes", core::Json::array()},
      {"regions", core::Json::array()}, {"physics", {{"gravity_m_s2", {0, 0, -9.81}}, {"timestep_seconds", 0.002}}}};
  // A key that is already present, such as status, has its value replaced by 1.
  if (!extra_key.empty()) document[extra_key] = 1;
  return core::MarshalIndent(document);
}

std::string RawDeflate(std::string_view data) {
  Deflater d;
  d.Feed(data, Z_FINISH);
  return std::move(d.out);
}

std::string DeflatedZeros(uint64_t size, bool trap) {
  Deflater d;
  const std::string zeros(1 << 20, '\0');
  uint64_t left = size;
  while (left > 0) {
    const uint64_t n = left < zeros.size() ? left : zeros.size();
    d.Feed(std::string_view(zeros).substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  if (!trap) {
    d.Feed({}, Z_FINISH);
    return std::move(d.out);
  }
  // The sync flush ends on a byte boundary with every earlier zero decodable, so the next byte
  // appended starts a new block header.
  d.Feed({}, Z_SYNC_FLUSH);
  // A block of the reserved type 3: no inflater reads past it.
  d.out += std::string(64, '\xff');
  return std::move(d.out);
}

std::string CraftZip(const std::vector<CraftedEntry>& entries) {
  std::string out;
  std::string directory;
  for (const CraftedEntry& e : entries) {
    // A stored entry ignores deflated. The checksum below covers content in every case, even when
    // data was supplied separately.
    const std::string data = e.stored ? e.content : (e.deflated.empty() ? RawDeflate(e.content) : e.deflated);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    const uint32_t declared = static_cast<uint32_t>(e.declared_size.value_or(e.content.size()));
    const uint32_t flags = e.encrypted ? 1 : 0;
    const uint32_t method = e.stored ? 0 : 8;
    // Taken before the local header is written, because the directory record must point at that
    // header's first byte.
    const uint32_t offset = static_cast<uint32_t>(out.size());

    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, flags);
    Put16(out, method);
    Put16(out, 0);  // time
    Put16(out, 0);  // date
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(data.size()));
    Put32(out, declared);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += data;

    Put32(directory, 0x02014b50);
    Put16(directory, (3 << 8) | 20);  // made on Unix
    Put16(directory, 20);
    Put16(directory, flags);
    Put16(directory, method);
    Put16(directory, 0);
    Put16(directory, 0);
    Put32(directory, crc);
    Put32(directory, static_cast<uint32_t>(data.size()));
    Put32(directory, declared);
    Put16(directory, static_cast<uint32_t>(e.name.size()));
    Put16(directory, 0);  // extra
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    // The Unix mode sits in the upper 16 bits; 0x10 is the DOS directory bit.
    Put32(directory, (e.folder ? (040750u << 16) | 0x10 : (0100640u << 16)));
    Put32(directory, offset);
    directory += e.name;
  }
  // Must be read before the directory is appended. A single stored entry "a" with content "hi"
  // gives 30 + 1 + 2 = 33.
  const uint32_t directory_offset = static_cast<uint32_t>(out.size());
  out += directory;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(directory.size()));
  Put32(out, directory_offset);
  Put16(out, 0);
  return out;
}

}  // namespace talveron::simulation::testing
