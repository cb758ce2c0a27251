#include "internal/skill/skill_testing.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace talveron::skill {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "talveron-skill-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made unreadable must be opened again to be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::At(std::string_view rel) const { return (path_ / rel).string(); }

void WriteFile(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string SkillText(std::string_view name, std::string_view description, std::string_view category,
                      std::string_view body) {
  std::string out = "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n";
  if (!category.empty()) out += "category: " + std::string(category) + "\n";
  out += "---\n";
  out += body;
  out += "\n";
  return out;
}

}  // namespace talveron::skill
