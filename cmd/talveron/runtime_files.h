// Copying the files of an installation into its folders: only regular
// files, never through a symbolic link, private to the user.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::cli {

// Copies the regular file source (a symbolic link is not followed: it
// fails "源文件不是普通文件: <source>", as does any other kind of file) to
// target, created exclusively with mode 0600 after its missing parent
// folders (mode 0700). An existing target is an error. Other errors carry
// the system's text.
core::Status CopyRegularFile(const std::string& source, const std::string& target);

// Copies the pack file at the pack-relative path from the pack folder
// source_root to the same place below target_root, as CopyRegularFile does;
// a source that is not a regular file fails "Pack 文件不是普通文件: <path>".
core::Status CopyPackFile(const std::string& source_root, const std::string& target_root, std::string_view path);

// Removes the folder at path with everything in it, but only when its real
// path (every symbolic link resolved) lies strictly inside the real path of
// root; the removal never follows a link: a link found inside is removed
// itself, never what it names. Fails, removing nothing, when either path
// cannot be resolved or path lies elsewhere ("<path> 不在 <root> 内"); a
// removal that fails part-way leaves the rest and returns its first error.
core::Status RemoveFolderInside(const std::string& root, const std::string& path);

// A folder tree that is removed with everything in it when this object
// goes (or at Remove), unless kept. Removal is best effort: what cannot be
// removed is left, dot-named, for the next installation to find.
class TemporaryTree {
 public:
  TemporaryTree() = default;
  explicit TemporaryTree(std::string path) : path_(std::move(path)) {}
  ~TemporaryTree() { Remove(); }
  TemporaryTree(TemporaryTree&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TemporaryTree& operator=(TemporaryTree&& other) noexcept;
  TemporaryTree(const TemporaryTree&) = delete;
  TemporaryTree& operator=(const TemporaryTree&) = delete;

  // Empty once removed or kept.
  const std::string& path() const { return path_; }
  // Removes the tree now.
  void Remove();
  // Leaves the tree in place from now on.
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// Makes a new folder (mode 0700) in parent whose name is prefix followed by
// a unique suffix.
core::Result<TemporaryTree> MakeTemporaryTree(const std::string& parent, std::string_view prefix);

}  // namespace talveron::cli
