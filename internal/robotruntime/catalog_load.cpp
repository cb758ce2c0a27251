// LoadCatalog: the walk over a bundles folder.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/robotruntime/bundle_manifest.h"
#include "internal/robotruntime/catalog.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::robotruntime {

namespace {

constexpr std::string_view kManifestName = "bundle.yaml";
// A manifest is a few lines; anything near this is not one.
constexpr size_t kMaxManifestBytes = 1 << 20;

core::Error FileError(const std::string& op, const std::string& path, int err) {
  return core::Error::New(op + " " + path + ": " + core::ErrnoText(err));
}

// Collects the bundles of every manifest below a folder, stopping at the
// first problem.
class BundleWalk {
 public:
  std::vector<Bundle> bundles;

  // Depth first. The names are read in full and the directory closed before descending, so nested
  // folders do not hold one open handle per level.
  core::Status Folder(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return core::Fail(FileError("读取目录", dir, errno));
    // readdir returns null both at the end and on failure; errno tells them apart only if it is
    // zero before each call, hence the second reset after push_back, which may change it.
    errno = 0;
    while (const dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    // Saved at once because closedir may overwrite errno.
    const int read_err = errno;
    ::closedir(d);
    if (read_err != 0) return core::Fail(FileError("读取目录", dir, read_err));
    // readdir gives no fixed order; sorting makes registration order, and which problem is
    // reported first, repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = (std::filesystem::path(dir) / name).string();
      struct stat st{};
      // lstat describes a link itself, so a link to a folder is not taken for a folder. A link
      // named bundle.yaml still reaches Manifest.
      if (::lstat(path.c_str(), &st) != 0) return core::Fail(FileError("读取", path, errno));
      // Linked folders are not followed: the walk stays inside the tree.
      if (S_ISDIR(st.st_mode)) {
        if (auto walked = Folder(path); !walked) return walked;
      } else if (name == kManifestName) {
        if (auto read = Manifest(path, dir); !read) return read;
      }
    }
    return core::Ok();
  }

  core::Status Manifest(const std::string& path, const std::string& folder) {
    struct stat st{};
    // stat follows links, so a linked manifest is judged by its target and a dangling link fails
    // here.
    if (::stat(path.c_str(), &st) != 0) return core::Fail(FileError("读取", path, errno));
    // A pipe or device would block or never end.
    if (!S_ISREG(st.st_mode)) return core::Fail(path + " 不是普通文件");
    // Checked before reading, so a huge file is not pulled into memory; exactly 1048576 bytes
    // still passes.
    if (static_cast<size_t>(st.st_size) > kMaxManifestBytes) {
      return core::Fail(path + " 超过 " + std::to_string(kMaxManifestBytes) + " 字节");
    }
    auto text = core::ReadFile(path);
    if (!text) return core::Fail(text.error());
    auto parsed = ParseBundleManifest(*text, path, folder);
    if (!parsed) return core::Fail(parsed.error());
    bundles.insert(bundles.end(), parsed->begin(), parsed->end());
    return core::Ok();
  }
};

}  // namespace

core::Result<std::unique_ptr<Catalog>> LoadCatalog(const std::string& dir) {
  const std::string root(core::TrimUnicodeSpace(dir));
  if (root.empty()) return core::Fail("Robot Runtime Bundle Store 路径必填");
  BundleWalk walk;
  core::Status walked;
  struct stat st{};
  // Unlike folders inside the tree, the root may itself be a link to a folder.
  if (::stat(root.c_str(), &st) != 0) {
    walked = core::Fail(FileError("读取", root, errno));
  } else if (S_ISDIR(st.st_mode)) {
    walked = walk.Folder(root);
  } else if (std::filesystem::path(root).filename() == kManifestName) {
    // The root may also name a manifest directly; its parent then becomes the bundle folder.
    walked = walk.Manifest(root, std::filesystem::path(root).parent_path().string());
  }
  // This prefix marks failures of the walk. The empty result below and refusals from Catalog::New
  // come back without it.
  if (!walked) return core::Fail(core::Error::Wrap("加载 Robot Runtime Bundle Store", walked.error()));
  if (walk.bundles.empty()) {
    return core::Fail(core::Error::WrapText(ErrBundleNotFound.Message() + ": " + root, ErrBundleNotFound));
  }
  return Catalog::New(walk.bundles);
}

}  // namespace talveron::robotruntime
