// The runtime bundle files of FileStore.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/runtime_bundle.h"
#include "internal/simulation/scene_authoring.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"

namespace talveron::simulation {

namespace {
namespace runtime_bundle_store_detail {

constexpr std::string_view kJsonExtension = ".json";

// Callers pass ids that AcceptedRuntimeBundleID has let through, so the result holds no slash and
// fits the file name limit.
std::string FileName(const std::string& bundle_id) { return bundle_id + std::string(kJsonExtension); }

// The existing subfolder name of folder, never through a symbolic link;
// ErrNotFound itself when there is none.
core::Result<SimulationFolder> OpenExistingSubfolder(const SimulationFolder& folder, const char* name) {
  const std::filesystem::path path = folder.path() / name;
  // Opening relative to the parent's descriptor avoids looking the parent up by path again.
  // O_DIRECTORY refuses a plain file, O_NOFOLLOW a link as the last component, and O_CLOEXEC keeps
  // the descriptor out of programs started by exec.
  int fd = ::openat(folder.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message below may change errno.
    int err = errno;
    // Only absence becomes ErrNotFound. A link, a plain file or a permission error keeps its own
    // text, so ListRuntimeBundles does not take it for an empty store.
    if (err == ENOENT) return core::Fail(ErrNotFound);
    return core::Fail(core::Error::New(path.string() + ": " + core::ErrnoText(err)));
  }
  return SimulationFolder(fd, path);
}

// Whether document_id names a document file of the project: a plain file
// name of the documents folder holding that id and project_id.
class ProjectDocuments {
 public:
  // When the documents folder is missing or cannot be opened, folder_ stays empty and Owns answers
  // false for every id; the error itself is dropped.
  ProjectDocuments(const SimulationFolder& root, std::string project_id) : project_id_(std::move(project_id)) {
    auto folder = OpenExistingSubfolder(root, kSceneDocumentsFolder);
    if (folder) folder_.emplace(std::move(*folder));
  }

  // Remembers negative answers too, so a listing with many bundles of one document reads that
  // document once. The object lives for a single load or list call, so later calls see changed
  // documents.
  bool Owns(const std::string& document_id) {
    auto known = owned_.find(document_id);
    if (known != owned_.end()) return known->second;
    bool owned = Check(document_id);
    owned_.emplace(document_id, owned);
    return owned;
  }

 private:
  bool Check(const std::string& document_id) const {
    // The id comes from the content of a bundle file, so it is checked before it becomes a file
    // name. The explicit length 3 matters: without it the view would end at the NUL and not search
    // for that character.
    if (!folder_ || !document_id.starts_with(kSceneDocumentIDPrefix) ||
        document_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return false;
    }
    auto text = ReadFileAt(*folder_, document_id + std::string(kJsonExtension));
    if (!text) return false;
    auto document = DecodeSceneDocument(*text, false);
    // The id and project inside the file must agree as well, so a document copied under another
    // name or from another project does not count.
    return document && document->id == document_id && document->project_id == project_id_;
  }

  std::string project_id_;
  std::optional<SimulationFolder> folder_;
  std::map<std::string, bool> owned_;
};

// The bundle file id inside the open bundles folder; ErrNotFound when it
// is missing or its document is not the project's.
core::Result<RuntimeBundle> ReadBundle(const SimulationFolder& bundles, const std::string& bundle_id,
                                       ProjectDocuments& documents) {
  auto text = ReadFileAt(bundles, FileName(bundle_id));
  if (!text) return core::Fail(text.error());
  auto value = core::Parse(*text);
  RuntimeBundle bundle;
  if (!value) return core::Fail(core::Error::Wrap("解析 RuntimeBundle 失败", value.error()));
  // Valid JSON such as [1] parses, so the shape is tested separately before the fields are read.
  if (!value->is_object()) return core::Fail(core::Error::New("解析 RuntimeBundle 失败: 内容不是 JSON 对象"));
  if (auto decoded = FromJson(*value, bundle); !decoded) {
    return core::Fail(core::Error::Wrap("解析 RuntimeBundle 失败", decoded.error()));
  }
  // Comes last because document_id is known only after decoding. The answer equals that for a
  // missing file, so a caller cannot tell a foreign bundle from an absent one.
  if (!documents.Owns(bundle.document_id)) return core::Fail(ErrNotFound);
  return bundle;
}

// The bundle ids of the folder's ".json" files in ascending byte order.
core::Result<std::vector<std::string>> BundleIDs(const SimulationFolder& bundles) {
  auto names = ListFilesAt(bundles);
  if (!names) return core::Fail(names.error());
  std::vector<std::string> ids;
  for (const std::string& name : *names) {
    // The strict comparison drops a file named just ".json", whose id would be empty.
    if (name.size() > kJsonExtension.size() && name.ends_with(kJsonExtension)) {
      ids.push_back(name.substr(0, name.size() - kJsonExtension.size()));
    }
  }
  // FindRuntimeBundle returns the first match, so this order also decides which bundle it picks.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace runtime_bundle_store_detail
}  // namespace

// Checks the id before opening a folder, so a refused id leaves nothing on disk. Whether the
// document belongs to the project is not looked at here but on reading.
core::Status FileStore::SaveRuntimeBundle(const std::string& project_id, const RuntimeBundle& bundle) const {
  using namespace runtime_bundle_store_detail;
  if (!AcceptedRuntimeBundleID(bundle.runtime_bundle_id)) {
    return core::Fail(core::Error::New("RuntimeBundle id 不合法: " + bundle.runtime_bundle_id));
  }
  auto root = OpenSimulationRoot(project_id);
  if (!root) return core::Fail(root.error());
  // Saving may create the folder; the reading methods use OpenExistingSubfolder, which does not.
  auto folder = OpenSubfolder(*root, kRuntimeBundlesFolder);
  if (!folder) return core::Fail(core::Error::Wrap("创建 RuntimeBundle 目录失败", folder.error()));
  return WriteJSONAtomicAt(*folder, FileName(bundle.runtime_bundle_id), ToJson(bundle));
}

core::Result<RuntimeBundle> FileStore::LoadRuntimeBundle(const std::string& project_id,
                                                         const std::string& bundle_id) const {
  using namespace runtime_bundle_store_detail;
  // Save names a refused id in its message; here it is simply not found, like a bundle in a
  // project that has no bundles folder.
  if (!AcceptedRuntimeBundleID(bundle_id)) return core::Fail(ErrNotFound);
  auto root = OpenSimulationRoot(project_id);
  if (!root) return core::Fail(root.error());
  auto folder = OpenExistingSubfolder(*root, kRuntimeBundlesFolder);
  if (!folder) return core::Fail(folder.error());
  ProjectDocuments documents(*root, project_id);
  return ReadBundle(*folder, bundle_id, documents);
}

// A bundle that is unreadable, malformed or foreign is left out, so one bad file does not hide the
// others. Failing to open or list the folder fails the whole call.
core::Result<std::vector<RuntimeBundle>> FileStore::ListRuntimeBundles(const std::string& project_id) const {
  using namespace runtime_bundle_store_detail;
  auto root = OpenSimulationRoot(project_id);
  if (!root) return core::Fail(root.error());
  auto folder = OpenExistingSubfolder(*root, kRuntimeBundlesFolder);
  if (!folder) {
    // A project that has saved no bundle yet has an empty list, not an error.
    if (core::Is(folder.error(), ErrNotFound)) return std::vector<RuntimeBundle>{};
    return core::Fail(folder.error());
  }
  auto ids = BundleIDs(*folder);
  if (!ids) return core::Fail(ids.error());
  // Shared by the whole loop so that its remembered answers serve each bundle.
  ProjectDocuments documents(*root, project_id);
  std::vector<RuntimeBundle> bundles;
  for (const std::string& id : *ids) {
    if (!AcceptedRuntimeBundleID(id)) continue;
    if (auto bundle = ReadBundle(*folder, id, documents); bundle) bundles.push_back(std::move(*bundle));
  }
  return bundles;
}

// Reads and decodes the project's whole list on each call. If several bundles match, the one with
// the smallest id wins; as ids end in a random UUID, that says nothing about which is newer.
core::Result<RuntimeBundle> FileStore::FindRuntimeBundle(const std::string& project_id, const std::string& document_id,
                                                         int64_t revision) const {
  auto bundles = ListRuntimeBundles(project_id);
  if (!bundles) return core::Fail(bundles.error());
  for (RuntimeBundle& bundle : *bundles) {
    // bundle is a reference into the local vector, so without the move the whole bundle would be
    // copied.
    if (bundle.document_id == document_id && bundle.revision == revision) return std::move(bundle);
  }
  return core::Fail(ErrNotFound);
}

}  // namespace talveron::simulation
