// Following a whole tree of folders with a watcher that watches single
// folders.
//
// The tree of a root is the root itself and every folder below it, except
// folders whose name begins with "." (skipped together with everything below
// them). Links are not followed: a linked folder is not part of the tree,
// and a root that is itself a link has no tree at all.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/fswatch/watcher.h"

namespace talveron::fswatch {

// The folders of root's tree in walk order (depth first, names in byte
// order), as root joined with their relative paths. Folders that cannot be
// read are listed without what lies below them; other errors are ignored.
std::vector<std::string> TreeFolders(const std::string& root);

// True for an event that makes a folder appear inside a watched folder
// (created, or moved in): the tree has grown and wants a Sync before changes
// inside the new folder can be seen.
bool AddsFolder(const WatchEvent& ev);

// True for an event telling that a watched folder itself was removed or
// moved away: its watch no longer follows the tree (see WatchedTree::Drop).
bool LosesFolder(const WatchEvent& ev);

// The folders of one tree that a watcher currently watches. Not safe for
// concurrent use: the owner guards it together with its watcher.
class WatchedTree {
 public:
  // A folder the watcher refused, with the watcher's error.
  struct AddFailure {
    std::string folder;
    core::Error cause;
  };

  // Brings the watched set in line with TreeFolders(root): adds the folders
  // not yet watched, in walk order, then removes from the watcher (a failure
  // there is ignored) and from the set those no longer in the tree. The
  // first folder the watcher refuses ends the run; the folders added before
  // it stay watched and recorded.
  std::optional<AddFailure> Sync(Watcher& watcher, const std::string& root);

  // Forgets a folder that was removed or moved away and takes its text off
  // the watcher (a failure there is ignored), so that a later Sync adds it
  // again when the tree holds it once more.
  void Drop(Watcher& watcher, const std::string& folder);

  // Forgets every folder without telling any watcher.
  void Clear() { folders_.clear(); }

  const std::set<std::string>& Folders() const { return folders_; }

 private:
  std::set<std::string> folders_;
};

}  // namespace talveron::fswatch
