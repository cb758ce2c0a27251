// A read-only tree of files, such as the built-in templates carried inside
// the program.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::simulation {

class FileTree {
 public:
  struct Entry {
    std::string name;
    bool is_dir = false;
  };
  virtual ~FileTree() = default;
  // The entries of a folder ("a/b", "/"-separated), sorted by name.
  virtual core::Result<std::vector<Entry>> List(std::string_view dir) const = 0;
  virtual core::Result<std::string> Read(std::string_view path) const = 0;
};

// A tree held in memory: file path ("/"-separated, no leading "/") to bytes.
class MemoryFileTree : public FileTree {
 public:
  explicit MemoryFileTree(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  core::Result<std::vector<Entry>> List(std::string_view dir) const override;
  core::Result<std::string> Read(std::string_view path) const override;

 private:
  std::map<std::string, std::string> files_;
};

// The templates the program carries: the runtime manifests (folder
// "runtimes.d") and the scene catalog (folder "scenes.d").
const FileTree& BuiltinTemplates();

}  // namespace talveron::simulation
