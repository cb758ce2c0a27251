// Skill folders for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talveron::skill {

// A fresh folder below the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Path() / rel as text.
  std::string At(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Writes data to path, creating the missing folders.
void WriteFile(const std::filesystem::path& path, std::string_view data);

// The text of a SKILL.md with the given front matter values (category and
// body left out when empty).
std::string SkillText(std::string_view name, std::string_view description, std::string_view category = {},
                      std::string_view body = "Guidance.");

}  // namespace talveron::skill
