// The simulation files of a project, kept in its workspace under
// ".talveron/simulation": the runtime state file runtime-state.json (which
// installation serves the project, its active scene instance and the last
// instance record), the runtime bundles under "runtime-bundles" and, for
// other stores, the folder itself.
//
// The workspace is also written by the project's agents: the folder is
// never reached through a symbolic link, and a damaged state file fails
// every load until a save replaces it (it is never repaired).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/simulation/runtime_bundle.h"
#include "internal/simulation/scene_catalog.h"
#include "internal/simulation/wire.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::simulation {

// Maps a project id to its workspace root folder.
class WorkspaceResolver {
 public:
  virtual ~WorkspaceResolver() = default;
  virtual core::Result<std::string> ProjectWorkspace(const std::string& project_id) = 0;
};

// The content of runtime-state.json, keys in this order.
struct ProjectRuntimeState {
  std::string project_id;                          // always written
  std::string runtime_installation_id;             // omitted when empty
  std::string runtime_profile_id;                  // omitted when empty
  std::string catalog_scene_id;                    // omitted when empty
  std::string scene_version;                       // omitted when empty
  std::string variant_id;                          // omitted when empty
  std::optional<EvaluationDescriptor> evaluation;  // omitted when absent
  std::string instance_id;                         // omitted when empty
  std::optional<SceneInstance> last_instance;      // omitted when absent
  int64_t revision = 0;                            // always written
  core::Time updated_at;                           // always written
};
core::Json ToJson(const ProjectRuntimeState& rec);
// Unknown keys are ignored; missing keys keep the zero values.
core::Status FromJson(const core::Json& value, ProjectRuntimeState& out);

// An open project simulation folder. Files are read and written relative
// to the open folder, so a symbolic link that someone swaps into the path
// after it was opened is never passed through.
class SimulationFolder {
 public:
  // Takes ownership of the folder descriptor fd; path names it in messages.
  SimulationFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~SimulationFolder();
  SimulationFolder(SimulationFolder&& other) noexcept;
  SimulationFolder& operator=(SimulationFolder&& other) noexcept;
  SimulationFolder(const SimulationFolder&) = delete;
  SimulationFolder& operator=(const SimulationFolder&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Where the simulation service keeps a project's runtime state.
class RuntimeStateStore {
 public:
  virtual ~RuntimeStateStore() = default;
  // The stored state; the zero state and ErrNotFound itself when there is
  // none yet.
  virtual core::Result<ProjectRuntimeState> LoadRuntimeState(const std::string& project_id) = 0;
  // Replaces the file of state.project_id as a whole.
  virtual core::Status SaveRuntimeState(const ProjectRuntimeState& state) = 0;
};

class FileStore final : public RuntimeStateStore, public RuntimeBundleReader {
 public:
  // resolver must outlive the store.
  explicit FileStore(WorkspaceResolver* resolver) : resolver_(resolver) {}

  // "<workspace>/.talveron/simulation", created with missing parents (mode
  // 0700). A symbolic link in place of ".talveron" or "simulation", or
  // anything that is not a folder there, fails with
  // "创建 Project 仿真目录失败: …" and nothing is created through it.
  core::Result<std::filesystem::path> SimulationRoot(const std::string& project_id) const;
  // SimulationRoot, opened: what the store's own reads and writes go
  // through.
  core::Result<SimulationFolder> OpenSimulationRoot(const std::string& project_id) const;
  // SimulationRoot joined with "runtime-state.json".
  core::Result<std::filesystem::path> RuntimeStatePath(const std::string& project_id) const;

  // Reads the state file: "读取仿真恢复状态失败: …" when it cannot be read
  // (a folder in its place included), "解析仿真恢复状态失败: …" when it is not
  // a JSON object. The project id inside is not compared.
  core::Result<ProjectRuntimeState> LoadRuntimeState(const std::string& project_id) override;
  core::Status SaveRuntimeState(const ProjectRuntimeState& state) override;

  // Runtime bundles ("runtime-bundles/<id>.json"). A bundle belongs to the
  // project only while its document_id names a document file of the
  // project (same id and project_id); any other bundle is never found.

  // Writes the bundle's file (the folder created with mode 0700 when
  // missing: "创建 RuntimeBundle 目录失败: …"). An id that is not accepted
  // (AcceptedRuntimeBundleID) fails with "RuntimeBundle id 不合法: <id>"
  // and nothing is written.
  core::Status SaveRuntimeBundle(const std::string& project_id, const RuntimeBundle& bundle) const;
  // The stored bundle as it is (its id is not compared with the file name);
  // "解析 RuntimeBundle 失败: …" when the file does not decode.
  core::Result<RuntimeBundle> LoadRuntimeBundle(const std::string& project_id,
                                                const std::string& bundle_id) const override;
  // The project's bundles in file-name order; files that are not bundles,
  // do not load or belong to no document of the project are left out. No
  // folder: an empty list.
  core::Result<std::vector<RuntimeBundle>> ListRuntimeBundles(const std::string& project_id) const;
  // The first bundle (in file-name order) of the document and revision;
  // ErrNotFound itself when there is none.
  core::Result<RuntimeBundle> FindRuntimeBundle(const std::string& project_id, const std::string& document_id,
                                                int64_t revision) const;

 private:
  WorkspaceResolver* resolver_;
};

// Writes value to path so that readers see the old or the new complete
// file: two-space indented JSON and a line feed, in a fresh ".talveron-<n>.tmp"
// file of the same folder (mode 0600), flushed to disk and renamed over
// path. The temporary file never stays behind. Failures: "编码 JSON 文件失败",
// "创建临时文件失败", "写入临时文件失败", "同步临时文件失败", "替换 JSON 文件失败"
// (each ": " and the cause).
core::Status WriteJSONAtomic(const std::filesystem::path& path, const core::Json& value);
// WriteJSONAtomic of the file name inside the open folder (a plain name, no
// folder part): the temporary file and the rename stay in that folder.
core::Status WriteJSONAtomicAt(const SimulationFolder& folder, const std::string& name, const core::Json& value);

// The folder name (a plain name) inside folder, created with mode 0700 when
// missing and opened without following a symbolic link: "<path> 是符号链接",
// "<path> 不是目录" or the system error.
core::Result<SimulationFolder> OpenSubfolder(const SimulationFolder& folder, const std::string& name);

// Replaces the file name inside folder with data: a fresh temporary file
// named temp_prefix, a random number and ".tmp" in the same folder (mode
// 0600), written, flushed to disk, closed and renamed over name. The
// temporary file never stays behind. Errors of each step are returned
// unchanged.
core::Status WriteBytesAtomicAt(const SimulationFolder& folder, const std::string& name, std::string_view data,
                                std::string_view temp_prefix);

// The whole content of the file name inside folder, never through a
// symbolic link. ErrNotFound itself when there is no such file; otherwise
// "<path>: <system error>".
core::Result<std::string> ReadFileAt(const SimulationFolder& folder, const std::string& name);

// The names of the entries of folder that are not folders, in no order.
core::Result<std::vector<std::string>> ListFilesAt(const SimulationFolder& folder);

// Removes the file name inside folder: "<path>: <system error>" on failure.
core::Status RemoveFileAt(const SimulationFolder& folder, const std::string& name);

}  // namespace talveron::simulation
