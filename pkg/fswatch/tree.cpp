/*
 * Walks a folder tree on disk and brings a watcher's folders in line with it. Sync compares a
 * fresh walk with folders_, the record of what the watcher accepted, and passes on only the
 * differences. AddsFolder and LosesFolder sort single events, so a caller can tell when the tree
 * has changed.
 */
#include "pkg/fswatch/tree.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace talveron::fswatch {
namespace {

namespace fs = std::filesystem;

std::string Join(const std::string& folder, const std::string& name) {
  // Root "/" and name "a" give "/a", not "//a".
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The names of the sub-folders of folder (links left out), sorted by bytes.
std::vector<std::string> SubFolders(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  // When reading on fails, increment(ec) makes it the end iterator, so the names found so far are
  // kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so a linked folder has to be ruled out first.
    if (!it->is_symlink(type_ec) && it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Walk(const std::string& folder, std::vector<std::string>& out) {
  out.push_back(folder);
  for (const auto& name : SubFolders(folder)) {
    // Only names below the root are tested.
    if (name.starts_with('.')) continue;
    Walk(Join(folder, name), out);
  }
}

}  // namespace

std::vector<std::string> TreeFolders(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  Walk(root, out);
  return out;
}

bool AddsFolder(const WatchEvent& ev) { return ev.dir && !ev.name.empty() && (ev.ops & kWatchCreate) != 0; }

bool LosesFolder(const WatchEvent& ev) { return ev.name.empty() && (ev.ops & (kWatchRemove | kWatchRename)) != 0; }

std::optional<WatchedTree::AddFailure> WatchedTree::Sync(Watcher& watcher, const std::string& root) {
  const std::vector<std::string> tree = TreeFolders(root);
  for (const auto& folder : tree) {
    if (folders_.contains(folder)) continue;
    if (auto st = watcher.Add(folder); !st) return AddFailure{folder, st.error()};
    // Recorded only once the watcher has accepted it, so the next Sync tries a refused folder
    // again.
    folders_.insert(folder);
  }
  const std::set<std::string> current(tree.begin(), tree.end());
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (current.contains(*it)) {
      ++it;
      continue;
    }
    // A folder that has gone may have taken its watch with it already.
    (void)watcher.Remove(*it);
    it = folders_.erase(it);
  }
  return std::nullopt;
}

void WatchedTree::Drop(Watcher& watcher, const std::string& folder) {
  if (folders_.erase(folder) == 0) return;
  // The watch of a removed folder has ended with it.
  (void)watcher.Remove(folder);
}

}  // namespace talveron::fswatch
