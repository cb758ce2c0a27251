// Read-only trees of files, and the built-in template set the programs
// carry: the configuration template, the agent profiles and teams, the
// skills, the runtime manifests and the scene catalog (the files under
// configs/ of the source tree, embedded at build time).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::config {

class FileTree {
 public:
  struct Entry {
    std::string name;
    bool is_dir = false;
  };
  virtual ~FileTree() = default;
  // The entries of a folder ("a/b", "/"-separated; "" or "." for the top),
  // sorted by name.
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

// The built-in templates: "talveron-server.yaml"; "agents/<role>/role.yaml",
// "AGENT.md" (and "SAFETY.md") and "agents/teams/default.yaml";
// "skills/<group>/<skill>/SKILL.md" with their scripts; "runtimes.d/*.yaml";
// "scenes.d/" with its authoring documents.
const FileTree& Templates();

}  // namespace talveron::config
