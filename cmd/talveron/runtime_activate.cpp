/*
 * Puts a runtime pack on disk and makes it active, building each result in a temporary tree that
 * is renamed into place only after it has loaded successfully. MaterializeRuntimePack fills the
 * permanent pack folder; ActivateRuntimeInstallation swaps the scene catalog and then writes the
 * manifest. The copied catalog and the manifest YAML are both loaded before the installed catalog
 * is moved, which leaves only the final rename and the manifest write to be undone on failure. A
 * temporary tree cleans up on early returns unless Keep was called on it.
 */
#include "cmd/talveron/runtime_activate.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cmd/talveron/progress_line.h"
#include "cmd/talveron/runtime.h"
#include "cmd/talveron/runtime_files.h"
#include "cmd/talveron/runtime_install.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/manifest_write.h"
#include "internal/simulation/runtime_pack.h"
#include "internal/simulation/scene_catalog_load.h"
#include "pkg/core/files.h"

namespace talveron::cli {

namespace runtime_activate_detail {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kFolderMode = 0700;

// Whether path exists (a link at its end is not followed).
core::Result<bool> Exists(const std::string& path) {
  // Only ENOENT counts as absent. Another errno, such as EACCES, comes back as an error, so a path
  // that cannot be examined is not taken for a free one.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return core::Fail(fmt::format("lstat {}: {}", path, core::ErrnoText(errno)));
}

// Plain rename(2): it replaces a file or an empty folder at the destination, fails on a folder
// with contents, and cannot cross filesystems.
core::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return core::Fail(fmt::format("rename {} {}: {}", from, to, core::ErrnoText(errno)));
  }
  return core::Ok();
}

// A rename that never replaces what is at to.
core::Status RenameNew(const std::string& from, const std::string& to) {
  // The kernel tests and renames in one step here; a separate Exists call would leave a gap in
  // which another process could create the destination.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return core::Fail(fmt::format("rename {} {}: {}", from, to, core::ErrnoText(errno)));
  }
  return core::Ok();
}

core::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // One write may take only part of the data: if it accepts 4 of 10 bytes, the last 6 are left for
  // the next turn. An interrupted call is retried with the same bytes.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(fmt::format("write {}: {}", path, core::ErrnoText(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

// Writes yaml to a new ".runtime-installation-validate-*.yaml" in dir and
// loads it as an installation manifest; the copy goes on every way out.
core::Status ValidateManifestCopy(const std::string& dir, const std::string& yaml) {
  std::string path = dir + "/.runtime-installation-validate-XXXXXX.yaml";
  // The 5 is the length of the suffix ".yaml", so mkostemps finds the six X characters just before
  // it. It writes the chosen name into path itself, and the load, the unlink and the messages
  // below rely on that.
  const int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0) return core::Fail(fmt::format("创建 {} 失败: {}", path, core::ErrnoText(errno)));
  struct Unlink {
    const std::string& path;
    ~Unlink() { (void)::unlink(path.c_str()); }  // a copy already gone is no concern
  } unlink_copy{path};
  core::Status written = WriteAll(fd, yaml, path);
  const int closed = ::close(fd);
  // errno is saved before later calls can change it. The descriptor is closed whether or not the
  // write succeeded, and a write error takes precedence over a close error.
  const int close_err = errno;
  if (!written) return written;
  if (closed != 0) return core::Fail(fmt::format("close {}: {}", path, core::ErrnoText(close_err)));
  auto loaded = simulation::LoadRuntimeInstallationFile(path);
  if (!loaded) return core::Fail(loaded.error());
  return core::Ok();
}

// The place of a pack file relative to the catalog's folder (both
// pack-relative); an error when it lies outside.
core::Result<std::string> CatalogRelative(const std::string& file, const std::string& root) {
  // With root "scenes", "scenes/maps/a.yaml" gives "maps/a.yaml", while "other/b.yaml" gives
  // "../other/b.yaml" and is refused. The result is empty when only one of the two paths is
  // absolute, which is refused too.
  const fs::path rel = fs::path(file).lexically_relative(root);
  const std::string text = rel.generic_string();
  if (text.empty() || text == "." || text == ".." || text.starts_with("../")) {
    return core::Fail(fmt::format("场景资源 {} 必须位于 catalog 根目录 {}", file, root));
  }
  return text;
}

}  // namespace
}  // namespace runtime_activate_detail

core::Status MaterializeRuntimePack(const std::string& source, const std::string& target) {
  using namespace runtime_activate_detail;
  auto exists = Exists(target);
  if (!exists) return core::Fail(exists.error());
  // A target that exists but does not load is reported and left as it is, neither repaired nor
  // overwritten.
  if (*exists) {
    ProgressLine progress("校验已有 Runtime Pack");
    auto existing = simulation::LoadRuntimePack(target);
    if (!existing) return core::Fail(existing.error());
    return core::Ok();
  }

  ProgressLine progress("复制 Runtime Pack 文件");
  auto manifest = simulation::LoadRuntimePack(source);
  if (!manifest) return core::Fail(manifest.error());
  const std::string parent = fs::path(target).parent_path().string();
  if (auto made = core::MkdirAll(parent, kFolderMode); !made) return made;
  // The stage shares target's parent folder, so the final rename stays within one directory.
  auto made_stage = MakeTemporaryTree(parent, ".runtime-pack-stage-");
  if (!made_stage) return core::Fail(made_stage.error());
  TemporaryTree stage = std::move(*made_stage);

  std::vector<std::string> paths;
  for (const auto& file : manifest->Files()) paths.push_back(file.path);
  // The manifest is added to the listed files by hand: with 3 files listed, paths holds 4 entries
  // and progress runs from 1/4 to 4/4.
  paths.emplace_back(simulation::kRuntimePackManifestName);
  size_t copied = 0;
  for (const auto& path : paths) {
    progress.Report(fmt::format("复制 Runtime Pack 文件（{}/{}）", ++copied, paths.size()));
    if (auto done = CopyPackFile(source, stage.path(), path); !done) return done;
  }
  progress.SetStep("校验 Runtime Pack 文件");
  // This load checks the copies themselves, before they become visible under the final name.
  if (auto staged = simulation::LoadRuntimePack(stage.path()); !staged) return core::Fail(staged.error());
  if (auto moved = RenameNew(stage.path(), target); !moved) return moved;
  // The folder now lives at target, so the tree gives up its clean-up duty.
  stage.Keep();
  return core::Ok();
}

core::Status ActivateRuntimeInstallation(const std::string& pack_dir, bool replace, const RuntimeInstallLayout& layout,
                                         const simulation::RuntimeInstallation& record,
                                         const simulation::RuntimePackManifest& manifest) {
  using namespace runtime_activate_detail;
  const std::string manifest_path = layout.runtimes_dir + "/" + record.installation_id + ".yaml";
  auto manifest_exists = Exists(manifest_path);
  if (!manifest_exists) return core::Fail(manifest_exists.error());
  if (*manifest_exists && !replace) return core::Fail("Runtime installation 已存在；upgrade 或修复时使用 --replace");

  const std::string target = fs::path(record.scene_catalog_path).parent_path().string();
  if (auto made = core::MkdirAll(layout.work_dir, kFolderMode); !made) return made;
  auto made_stage = MakeTemporaryTree(layout.work_dir, ".scene-catalog-stage-");
  if (!made_stage) return core::Fail(made_stage.error());
  TemporaryTree stage = std::move(*made_stage);

  std::string root = fs::path(manifest.scene_catalog.path).parent_path().generic_string();
  // A catalog file at the top of the pack has an empty parent path; "." keeps the relative
  // computation in CatalogRelative working.
  if (root.empty()) root = ".";
  std::vector<std::string> files = {manifest.scene_catalog.path};
  for (const auto& resource : manifest.scene_resources) files.push_back(resource.path);
  for (const auto& file : files) {
    auto rel = CatalogRelative(file, root);
    if (!rel) return core::Fail(rel.error());
    if (auto copied = CopyRegularFile(pack_dir + "/" + file, stage.path() + "/" + *rel); !copied) return copied;
  }
  if (auto catalog = simulation::LoadSceneCatalog(stage.path()); !catalog) {
    return core::Fail(core::Error::Wrap("安装的场景目录无效", catalog.error()));
  }

  const std::string yaml = simulation::MarshalRuntimeInstallationYAML(record);
  if (auto valid = ValidateManifestCopy(layout.work_dir, yaml); !valid) return valid;

  // A catalog it replaces waits in the work folder until the manifest is
  // written.
  TemporaryTree previous_holder;
  // Stays empty when there was no catalog to move aside, which is how restore knows that it has
  // nothing to put back.
  std::string previous;
  auto target_exists = Exists(target);
  if (!target_exists) return core::Fail(target_exists.error());
  // This depends on the folder alone: a catalog left without a manifest is swapped out even when
  // replace is false.
  if (*target_exists) {
    auto holder = MakeTemporaryTree(layout.work_dir, ".scene-catalog-previous-");
    if (!holder) return core::Fail(holder.error());
    previous_holder = std::move(*holder);
    previous = previous_holder.path() + "/" + record.installation_id;
    if (auto moved = Rename(target, previous); !moved) return moved;
  }
  // Puts the previous catalog back; when even that fails it stays where it
  // is and the error says where.
  auto restore = [&](const core::Error& cause) -> core::Error {
    if (previous.empty()) return cause;
    // The target has to be free or an empty folder for this rename to succeed. If it fails, Keep
    // stops the holder from deleting the only copy of the old catalog.
    if (auto back = Rename(previous, target); !back) {
      previous_holder.Keep();
      return core::Error::WrapText(
          fmt::format("{}; 原场景目录保留在 {}: {}", cause.Message(), previous, back.error().Message()), cause);
    }
    return cause;
  };

  if (auto moved = RenameNew(stage.path(), target); !moved) return core::Fail(restore(moved.error()));
  stage.Keep();
  if (auto written = WriteRuntimeManifest(manifest_path, yaml); !written) {
    std::error_code ec;
    // The removal error is ignored on purpose: if files remain, the rename in restore fails on the
    // non-empty folder and reports where the old catalog was kept.
    fs::remove_all(target, ec);  // the new catalog: the previous one goes back in its place
    return core::Fail(restore(written.error()));
  }
  return core::Ok();
}

}  // namespace talveron::cli
