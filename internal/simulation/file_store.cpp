/*
 * Keeps a project's simulation state as JSON under .talveron/simulation in its workspace and
 * offers the file operations for such folders. Folders are opened one level at a time and held by
 * descriptor in a SimulationFolder, which closes it on destruction; reads, writes, listings and
 * removals then work relative to that descriptor and not to a path. Writes go through one routine
 * that fills a temporary file, syncs it and renames it over the target, so a reader sees either
 * the old or the new content. Callers pass a function that words the error of each step.
 */
#include "internal/simulation/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "internal/simulation/errors.h"
#include "pkg/core/fields.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::simulation {

namespace {
namespace file_store_detail {

using core::Field;

// One table drives both directions, so a field added here is written and read alike. Fields marked
// OmitEmpty vanish from the file when empty, while project_id, revision and updated_at are written
// regardless.
constexpr auto kProjectRuntimeStateFields = core::Fields<ProjectRuntimeState>(
    "ProjectRuntimeState", Field("project_id", &ProjectRuntimeState::project_id),
    Field("runtime_installation_id", &ProjectRuntimeState::runtime_installation_id).OmitEmpty(),
    Field("runtime_profile_id", &ProjectRuntimeState::runtime_profile_id).OmitEmpty(),
    Field("catalog_scene_id", &ProjectRuntimeState::catalog_scene_id).OmitEmpty(),
    Field("scene_version", &ProjectRuntimeState::scene_version).OmitEmpty(),
    Field("variant_id", &ProjectRuntimeState::variant_id).OmitEmpty(),
    Field("evaluation", &ProjectRuntimeState::evaluation).OmitEmpty(),
    Field("instance_id", &ProjectRuntimeState::instance_id).OmitEmpty(),
    Field("last_instance", &ProjectRuntimeState::last_instance).OmitEmpty(),
    Field("revision", &ProjectRuntimeState::revision), Field("updated_at", &ProjectRuntimeState::updated_at));

constexpr const char* kStateFile = "runtime-state.json";

// "<text>: <cause>" keeping the cause.
core::Error Because(const char* text, const core::Error& cause) { return core::Error::Wrap(text, cause); }
// Takes the error number as an argument because building the text, or a close before it, may
// overwrite errno. Callers therefore copy errno first.
core::Error SystemError(const std::string& what, int err) {
  return core::Error::New(what + ": " + core::ErrnoText(err));
}

// Makes name inside the folder dir_fd unless it exists, then opens it as a
// folder without following a symbolic link. Returns the new descriptor.
core::Result<int> OpenOwnFolder(int dir_fd, const char* name, const std::filesystem::path& path) {
  // An existing entry is no failure here, whatever its kind; the open below decides whether it is
  // a real folder. Mode 0700 applies only to a folder created now.
  if (::mkdirat(dir_fd, name, 0700) != 0 && errno != EEXIST) {
    int err = errno;
    return core::Fail(SystemError(path.string(), err));
  }
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  int err = errno;
  // The open's error code alone may not tell a link from a plain file, so the entry is examined
  // without following it. err was saved before, since this call can change errno.
  struct stat st{};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return core::Fail(core::Error::New(path.string() + " 是符号链接"));
  }
  if (err == ENOTDIR) return core::Fail(core::Error::New(path.string() + " 不是目录"));
  return core::Fail(SystemError(path.string(), err));
}

// A fresh "<prefix><n>.tmp" in the open folder, created exclusively with
// mode 0600. Returns the descriptor and the name.
core::Result<std::pair<int, std::string>> CreateTempFileAt(const SimulationFolder& folder, std::string_view prefix) {
  // Each thread seeds its own generator, so no lock is needed.
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The number is below ten thousand million and is not padded: 42 with the prefix ".talveron-"
    // gives ".talveron-42.tmp".
    std::string name = std::string(prefix) + std::to_string(random() % 10000000000ULL) + ".tmp";
    // O_EXCL makes a name already in use fail with EEXIST instead of opening that file. Only this
    // error leads to another try, up to 100 in all.
    int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, name);
    int err = errno;
    if (err != EEXIST) return core::Fail(SystemError((folder.path() / name).string(), err));
  }
  return core::Fail(core::Error::New("临时文件名已全部被占用: " + folder.path().string()));
}

// The steps of an atomic replace, for callers that name the failed step.
enum class ReplaceStep { kCreate, kMode, kWrite, kSync, kClose, kRename };

// Writes data to a temporary file of the folder and renames it over name;
// a failed step's error goes through wrap.
template <typename Wrap>
core::Status ReplaceFileAt(const SimulationFolder& folder, const std::string& name, std::string_view data,
                           std::string_view temp_prefix, Wrap wrap) {
  const std::filesystem::path path = folder.path() / name;
  // The temporary file lives in the target's own folder, because a rename is atomic only within
  // one file system.
  auto created = CreateTempFileAt(folder, temp_prefix);
  if (!created) return core::Fail(wrap(ReplaceStep::kCreate, created.error()));
  auto [fd, tmp_name] = *created;
  const std::filesystem::path tmp = folder.path() / tmp_name;
  // Every way out removes the temporary name; after the rename it is gone.
  struct RemoveTemp {
    int dir_fd;
    // A reference is enough, since tmp_name is declared earlier and so outlives this guard.
    const std::string& name;
    ~RemoveTemp() { ::unlinkat(dir_fd, name.c_str(), 0); }
  } remove_temp{folder.fd(), tmp_name};

  auto fail = [&](ReplaceStep step, const std::filesystem::path& where, int err) {
    return core::Fail(wrap(step, SystemError(where.string(), err)));
  };
  // The mode given at creation is reduced by the process's umask; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return fail(ReplaceStep::kMode, tmp, err);
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(ReplaceStep::kWrite, tmp, err);
    }
    // A write may take fewer bytes than offered. With 10000 bytes and a first result of 4096, the
    // next round starts at offset 4096 with 5904 left.
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(ReplaceStep::kSync, tmp, err);
  }
  // Some write errors surface only at close, so its result counts. It is not repeated, because the
  // descriptor may already be released and its number reused by another thread.
  if (::close(fd) != 0) {
    int err = errno;
    return fail(ReplaceStep::kClose, tmp, err);
  }
  // Both names are resolved in the open folder. If the target name is a link, the link itself is
  // replaced and its target stays untouched. A failure here names the final path, not the
  // temporary one.
  if (::renameat(folder.fd(), tmp_name.c_str(), folder.fd(), name.c_str()) != 0) {
    int err = errno;
    return fail(ReplaceStep::kRename, path, err);
  }
  return core::Ok();
}

}  // namespace file_store_detail
}  // namespace

core::Json ToJson(const ProjectRuntimeState& rec) { return file_store_detail::kProjectRuntimeStateFields.ToJson(rec); }

core::Status FromJson(const core::Json& value, ProjectRuntimeState& out) {
  return file_store_detail::kProjectRuntimeStateFields.FromJson(value, out);
}

SimulationFolder::~SimulationFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 in the source so that its destructor closes nothing and the descriptor keeps a single
// owner.
SimulationFolder::SimulationFolder(SimulationFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SimulationFolder& SimulationFolder::operator=(SimulationFolder&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

core::Result<SimulationFolder> FileStore::OpenSimulationRoot(const std::string& project_id) const {
  using namespace file_store_detail;
  auto workspace = resolver_->ProjectWorkspace(project_id);
  if (!workspace) return core::Fail(workspace.error());
  const std::filesystem::path root(*workspace);
  auto fail = [](const core::Error& cause) { return core::Fail(Because("创建 Project 仿真目录失败", cause)); };
  if (auto made = core::MkdirAll(root, 0700); !made) return fail(made.error());
  // The workspace root may be reached through a link, as no O_NOFOLLOW is given; the two folders
  // below it may not be links.
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    int err = errno;
    return fail(SystemError(root.string(), err));
  }
  // Each level is opened relative to its parent's descriptor, so a path swapped in between cannot
  // redirect the next step. A parent's descriptor is closed as soon as its child is open or has
  // failed.
  auto own = OpenOwnFolder(root_fd, ".talveron", root / ".talveron");
  ::close(root_fd);
  if (!own) return fail(own.error());
  auto simulation = OpenOwnFolder(*own, "simulation", root / ".talveron" / "simulation");
  ::close(*own);
  if (!simulation) return fail(simulation.error());
  // Ownership of the last descriptor passes to the returned object.
  return SimulationFolder(*simulation, root / ".talveron" / "simulation");
}

core::Result<std::filesystem::path> FileStore::SimulationRoot(const std::string& project_id) const {
  // Asking for the path also creates the folders. The descriptor is closed on return, so the
  // caller gets a name without the protection of an open folder.
  auto folder = OpenSimulationRoot(project_id);
  if (!folder) return core::Fail(folder.error());
  return folder->path();
}

core::Result<std::filesystem::path> FileStore::RuntimeStatePath(const std::string& project_id) const {
  auto root = SimulationRoot(project_id);
  if (!root) return core::Fail(root.error());
  return *root / file_store_detail::kStateFile;
}

core::Result<ProjectRuntimeState> FileStore::LoadRuntimeState(const std::string& project_id) {
  using namespace file_store_detail;
  // Loading creates the folders too, so a project without saved state ends in ErrNotFound below
  // and not in a folder error.
  auto folder = OpenSimulationRoot(project_id);
  if (!folder) return core::Fail(folder.error());
  const std::filesystem::path path = folder->path() / kStateFile;
  // The file itself is not followed either: a planted link is no state.
  int fd = ::openat(folder->fd(), kStateFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // The sentinel is returned without a prefix, so callers can tell a project that has no state
    // yet from a failed read.
    if (err == ENOENT) return core::Fail(ErrNotFound);
    return core::Fail(Because("读取仿真恢复状态失败", SystemError(path.string(), err)));
  }
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(Because("读取仿真恢复状态失败", SystemError(path.string(), err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto parsed = core::Parse(data);
  if (!parsed) return core::Fail(Because("解析仿真恢复状态失败", parsed.error()));
  ProjectRuntimeState state;
  if (auto read = FromJson(*parsed, state); !read) return core::Fail(Because("解析仿真恢复状态失败", read.error()));
  return state;
}

core::Status FileStore::SaveRuntimeState(const ProjectRuntimeState& state) {
  // The state's own project_id selects the folder. The revision is stored as given, without
  // comparing it to the one on disk.
  auto folder = OpenSimulationRoot(state.project_id);
  if (!folder) return core::Fail(folder.error());
  return WriteJSONAtomicAt(*folder, file_store_detail::kStateFile, ToJson(state));
}

core::Status WriteJSONAtomic(const std::filesystem::path& path, const core::Json& value) {
  using namespace file_store_detail;
  // Checked before the folder is opened, so a value that cannot be encoded is reported as such
  // even when the folder is missing as well.
  if (auto checked = core::MarshalChecked(value); !checked) {
    return core::Fail(Because("编码 JSON 文件失败", checked.error()));
  }
  std::filesystem::path dir = path.parent_path();
  // A bare file name such as "a.json" has an empty parent, which open would reject.
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return core::Fail(Because("创建临时文件失败", SystemError(dir.string(), err)));
  }
  // The temporary SimulationFolder takes over fd and lives until the end of this statement, so the
  // descriptor stays open during the whole write and is closed afterwards.
  return WriteJSONAtomicAt(SimulationFolder(fd, dir), path.filename().string(), value);
}

core::Status WriteJSONAtomicAt(const SimulationFolder& folder, const std::string& name, const core::Json& value) {
  using namespace file_store_detail;
  if (auto checked = core::MarshalChecked(value); !checked) {
    return core::Fail(Because("编码 JSON 文件失败", checked.error()));
  }
  const std::string data = core::MarshalIndent(value) + "\n";
  // Mode and close failures pass through with the system text alone; the other steps gain a prefix
  // that names them.
  return ReplaceFileAt(folder, name, data, ".talveron-", [](ReplaceStep step, const core::Error& cause) {
    switch (step) {
      case ReplaceStep::kCreate:
        return Because("创建临时文件失败", cause);
      case ReplaceStep::kWrite:
        return Because("写入临时文件失败", cause);
      case ReplaceStep::kSync:
        return Because("同步临时文件失败", cause);
      case ReplaceStep::kRename:
        return Because("替换 JSON 文件失败", cause);
      case ReplaceStep::kMode:
      case ReplaceStep::kClose:
        break;
    }
    return cause;
  });
}

core::Status WriteBytesAtomicAt(const SimulationFolder& folder, const std::string& name, std::string_view data,
                                std::string_view temp_prefix) {
  // Errors stay unprefixed here, which lets callers put their own text in front.
  return file_store_detail::ReplaceFileAt(
      folder, name, data, temp_prefix, [](file_store_detail::ReplaceStep, const core::Error& cause) { return cause; });
}

// Creates the subfolder if needed. The link check covers only the last component, so name should
// be a single folder name. The result owns its descriptor and does not depend on folder staying
// open.
core::Result<SimulationFolder> OpenSubfolder(const SimulationFolder& folder, const std::string& name) {
  const std::filesystem::path path = folder.path() / name;
  auto fd = file_store_detail::OpenOwnFolder(folder.fd(), name.c_str(), path);
  if (!fd) return core::Fail(fd.error());
  return SimulationFolder(*fd, path);
}

core::Result<std::string> ReadFileAt(const SimulationFolder& folder, const std::string& name) {
  using namespace file_store_detail;
  const std::filesystem::path path = folder.path() / name;
  int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Only a missing file becomes ErrNotFound; a link in its place is a system error, because
    // O_NOFOLLOW refuses it.
    if (err == ENOENT) return core::Fail(ErrNotFound);
    return core::Fail(SystemError(path.string(), err));
  }
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(SystemError(path.string(), err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

core::Result<std::vector<std::string>> ListFilesAt(const SimulationFolder& folder) {
  using namespace file_store_detail;
  // closedir also closes the descriptor it was given, so a duplicate is handed over and the
  // folder's own stays usable.
  int fd = ::dup(folder.fd());
  if (fd < 0) {
    int err = errno;
    return core::Fail(SystemError(folder.path().string(), err));
  }
  DIR* dir = ::fdopendir(fd);
  // When fdopendir fails it has not taken the descriptor, so it must be closed here.
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return core::Fail(SystemError(folder.path().string(), err));
  }
  // The duplicate shares its read position with the folder's descriptor.
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; clearing errno before each call is
    // what tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return core::Fail(SystemError(folder.path().string(), err));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it is looked up. If that lookup fails,
    // the entry is listed as a file.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(folder.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // Everything but folders is listed, including links, even those that point to folders. The
    // names come in the order the system returns them, unsorted.
    if (!is_dir) names.emplace_back(name);
  }
  return names;
}

core::Status RemoveFileAt(const SimulationFolder& folder, const std::string& name) {
  // With flags 0 this removes files and links but no folders. A missing file is reported as a
  // system error, not as ErrNotFound.
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) {
    int err = errno;
    return core::Fail(file_store_detail::SystemError((folder.path() / name).string(), err));
  }
  return core::Ok();
}

}  // namespace talveron::simulation
