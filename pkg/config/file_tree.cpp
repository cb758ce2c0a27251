/*
 * Presents a flat map of file paths as a tree of folders. Folders are not stored but inferred from
 * path prefixes, so one exists only while a file lies below it.
 */
#include "pkg/config/file_tree.h"

#include <fmt/format.h>

namespace talveron::config {

core::Result<std::vector<FileTree::Entry>> MemoryFileTree::List(std::string_view dir) const {
  std::string prefix = dir.empty() || dir == "." ? std::string() : std::string(dir) + "/";
  std::map<std::string, bool> found;  // name -> is folder
  for (const auto& [path, bytes] : files_) {
    if (!path.starts_with(prefix)) continue;
    std::string rest = path.substr(prefix.size());
    // For dir "a" and path "a/b/c.txt", rest is "b/c.txt" and yields folder "b"; further files
    // below "b" fall on the same key.
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      found.emplace(rest, false);
    } else {
      found[rest.substr(0, slash)] = true;
    }
  }
  if (found.empty()) return core::Fail(fmt::format("打开 {}: 文件夹不存在", dir));
  std::vector<Entry> entries;
  for (const auto& [name, is_dir] : found) entries.push_back({name, is_dir});
  return entries;
}

core::Result<std::string> MemoryFileTree::Read(std::string_view path) const {
  auto it = files_.find(std::string(path));
  if (it == files_.end()) return core::Fail(fmt::format("打开 {}: 文件不存在", path));
  return it->second;
}

namespace detail {
// Generated at build time from the files under configs/.
std::map<std::string, std::string> BuiltinTemplateFiles();
}  // namespace detail

const FileTree& Templates() {
  // Built on the first call, once even with concurrent callers, and kept until exit, so the
  // reference stays valid.
  static const MemoryFileTree tree(detail::BuiltinTemplateFiles());
  return tree;
}

}  // namespace talveron::config
