// Hand-made ZIP archives for the scene package tests: every header field
// that a refusal depends on (raw names, declared sizes, attributes, the
// encryption flag, the compressed stream itself) is set as the test says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talveron::simulation::testing {

struct CraftedEntry {
  CraftedEntry(std::string entry_name, std::string entry_content = "")
      : name(std::move(entry_name)), content(std::move(entry_content)) {}
  // An entry with the Unix mode of a folder.
  static CraftedEntry Folder(std::string entry_name) {
    CraftedEntry entry(std::move(entry_name));
    entry.folder = true;
    return entry;
  }

  std::string name;  // raw bytes
  std::string content;
  // An already compressed raw Deflate stream written in place of content
  // (which then only gives the checksum); empty: content is compressed.
  std::string deflated;
  bool stored = false;                    // method 0 instead of Deflate
  std::optional<uint64_t> declared_size;  // the recorded uncompressed size; content's size by default
  bool encrypted = false;                 // the traditional encryption flag
  bool folder = false;                    // Unix mode of a folder instead of a file (0640)
};

// The archive of the entries in order, with a central directory.
std::string CraftZip(const std::vector<CraftedEntry>& entries);

// The manifest of a hand-made package: schema 1, name "Imported", the
// profile and the layout list (YAML flow text such as "[a, b]"), then extra.
std::string PackageManifest(const std::string& extra = "", const std::string& layouts = "[a]",
                            const std::string& profile = "native-mujoco");

// A layout file of a hand-made package: a valid empty published document
// of layout "a"; extra_key, when given, is one more top-level key.
std::string PackageLayout(const std::string& layout_name = "Main", const std::string& extra_key = "");

// A raw Deflate stream of data.
std::string RawDeflate(std::string_view data);

// A raw Deflate stream that yields size zero bytes, made piece by piece.
// With trap set, the stream is flushed there and continues with bytes
// that are no Deflate data: a reader that reads past size fails.
std::string DeflatedZeros(uint64_t size, bool trap = false);

}  // namespace talveron::simulation::testing
