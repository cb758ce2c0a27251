// Test support for robot skill packages: ZIP archives written byte by byte,
// so that tests can hold any entry name, file mode or maker system, and
// large zero-filled files that cost little to make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talveron::skillarchive {

struct TestZipEntry {
  std::string name;
  std::string data;
  // When above 0, the content is this many zero bytes instead of data.
  int64_t zeros = 0;
  // The maker system (3 Unix, 0 MS-DOS) and its file mode or attributes.
  uint8_t opsys = 3;
  uint32_t unix_mode = 0100644;
  uint32_t dos_attributes = 0;
  // The compression method recorded: 8 (deflate) compresses the content;
  // any other number stores it as it is, under that number.
  uint16_t method = 8;
};

// A file entry made on Unix.
TestZipEntry ZipFile(std::string name, std::string data);
// A folder entry ("name/") made on Unix.
TestZipEntry ZipFolder(std::string name);
// A symbolic link entry pointing at target.
TestZipEntry ZipLink(std::string name, std::string target);

// The bytes of a ZIP archive holding the entries in order, deflated.
std::string MakeTestZip(const std::vector<TestZipEntry>& entries);

// A robot skill SKILL.md: front matter with name, a description over two
// lines, category robot_skill, the version (quoted) and one required and
// one stop action, then extra (more front matter lines), then the body.
std::string RobotSkillManifest(std::string_view name, std::string_view version = "1.0.0", std::string_view extra = "",
                               std::string_view body = "# Run it");

// Writes data to path (creating its folder).
void WriteTestFile(const std::filesystem::path& path, std::string_view data);

}  // namespace talveron::skillarchive
