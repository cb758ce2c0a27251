// The file-system link: file tools over a backend.
//
// The link adds up to six tools that call one FileBackend:
//   ls         {"path"}                          one folder's entries
//   read_file  {"file_path", "offset", "limit"}  a page of a text file
//   write_file {"file_path", "content"}          writes a file
//   edit_file  {"file_path", "old_string", "new_string", "replace_all"}
//   glob       {"pattern", "path"}               files matching a pattern
//   grep       {"pattern", "path", "glob", "type", "-i", "multiline",
//               "-A", "-B"}                      lines matching a regular
//                                                expression
// Each tool may be left out or given its own description. Before each model
// call the link puts its system-prompt section, as a system message, after
// the history's leading system messages unless one of them already holds it.
//
// A backend failure, like arguments the tool cannot read, is answered as the
// tool's result "错误: <message>" so that the model reads it and the run goes
// on; only the context ending fails the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/framework/middleware.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

struct LsInfoRequest {
  std::string path;
};

struct ReadRequest {
  std::string file_path;
  int64_t offset = 0;  // the first line to read, counted from 0
  int64_t limit = 0;   // the most lines to read; 0: kDefaultReadLimit
};

struct GrepRequest {
  std::string pattern;    // RE2 syntax
  std::string path;       // the file or folder to search; empty: the backend's whole tree
  std::string glob;       // only files whose path below the searched folder matches
  std::string file_type;  // only files with this extension ("py")
  bool case_insensitive = false;
  bool enable_multiline = false;  // the pattern may span lines; "." then matches a line feed
  int after_lines = 0;            // context lines after each match
  int before_lines = 0;           // context lines before each match
};

struct GlobInfoRequest {
  std::string pattern;  // "*", "?", "[...]" within a name, "**" for any number of folders
  std::string path;     // the folder searched
};

struct WriteRequest {
  std::string file_path;
  std::string content;
};

struct EditRequest {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

struct FileInfo {
  std::string path;  // as the operation defines it (entry name, relative path)
  bool is_dir = false;
  int64_t size = 0;
  int64_t modified_at = 0;  // seconds since the epoch
};

struct GrepMatch {
  std::string content;  // the line (or the matched text, for multi-line patterns)
  std::string path;
  int64_t line = 0;  // counted from 1
};

struct FileContent {
  std::string content;
};

inline constexpr int64_t kDefaultReadLimit = 2000;

// What the file tools call. Called from many runs at once.
class FileBackend {
 public:
  virtual ~FileBackend() = default;
  virtual core::Result<std::vector<FileInfo>> LsInfo(const core::Context& ctx, const LsInfoRequest& request) = 0;
  virtual core::Result<FileContent> Read(const core::Context& ctx, const ReadRequest& request) = 0;
  virtual core::Result<std::vector<GrepMatch>> GrepRaw(const core::Context& ctx, const GrepRequest& request) = 0;
  virtual core::Result<std::vector<FileInfo>> GlobInfo(const core::Context& ctx, const GlobInfoRequest& request) = 0;
  virtual core::Status Write(const core::Context& ctx, const WriteRequest& request) = 0;
  virtual core::Status Edit(const core::Context& ctx, const EditRequest& request) = 0;
};

// The settings of one tool: left out, or offered with this description
// (empty: the link's own).
struct FileToolSetting {
  bool disabled = false;
  std::string description;
};

struct FilesystemConfig {
  std::shared_ptr<FileBackend> backend;  // required
  FileToolSetting ls, read_file, write_file, edit_file, glob, grep;
  std::string system_prompt;  // empty: no section
};

// Most grep matches one answer shows; the rest are counted in a closing line.
inline constexpr std::size_t kMaxGrepMatchesShown = 500;

// Fails without a backend ("文件系统中间件缺少后端") or with every tool left
// out ("文件系统中间件至少需要一个工具").
core::Result<std::shared_ptr<Middleware>> NewFilesystemMiddleware(FilesystemConfig config);

// The messages with a system message holding section put after their
// leading system messages, unless one of those already holds it exactly.
void AddSystemSection(std::vector<kernel::Message>& messages, std::string_view section);

}  // namespace talveron::agent::framework
