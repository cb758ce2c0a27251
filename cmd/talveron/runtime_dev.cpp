/*
 * Turns a source checkout into an installed runtime. InstallDevelopmentRuntime checks the options
 * and the source folder, has uv prepare the project, fills one installation record in memory and
 * smoke-tests that record before storing it. The rows of kDevProfiles tie a profile id to its
 * project folder and its smoke scene. An optional scene catalog goes through
 * CopyDevelopmentCatalog, which assembles it in a stage folder and swaps it in by renaming. The
 * manifest is written last because it names the catalog's final path, so a failure in an earlier
 * step writes no manifest.
 */
#include "cmd/talveron/runtime_dev.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cmd/talveron/output.h"
#include "cmd/talveron/progress_line.h"
#include "cmd/talveron/runtime.h"
#include "cmd/talveron/runtime_content.h"
#include "cmd/talveron/runtime_files.h"
#include "cmd/talveron/text.h"
#include "internal/ports/process/output.h"
#include "internal/ports/process/process.h"
#include "internal/simulation/manifest_write.h"
#include "internal/simulation/scene_catalog.h"
#include "internal/simulation/scene_catalog_load.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"

namespace talveron::cli {

namespace runtime_dev_detail {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kFolderMode = 0700;
constexpr const char* kDevPackVersion = "0.4.0-dev";
constexpr const char* kDevInstalledVersion = "development";
constexpr const char* kSmokeRequestID = "talveron-runtime-install-smoke";
constexpr int64_t kSmokeSeed = 7;

struct DevProfileRow {
  std::string_view id;
  std::string_view project;  // below the source folder; empty: the folder itself
  std::string_view scene_key;
  std::string_view layout;
};
// The first row doubles as the fallback of DevelopmentSmoke for unknown ids, so native-mujoco has
// to stay on top. A new profile also needs its own branch in DevelopmentRuntimeProfile, or it gets
// the bare values of the last branch there.
constexpr DevProfileRow kDevProfiles[] = {
    {"native-mujoco", "", "palletizing_depalletizing_001", "layout001"},
    {"robosuite-1.5", "profiles/robosuite", "Lift", "default"},
    {"libero-robosuite-1.4", "profiles/libero", "libero_spatial:0", "init-state-0"},
};

// Returns null for an unknown id, which the callers treat differently: the installation refuses
// it, DevelopmentSmoke falls back to the first row. The pointer leads into the static table, so it
// stays valid.
const DevProfileRow* FindProfile(std::string_view id) {
  for (const auto& row : kDevProfiles) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Entries must be lower case and keep their dot, since CatalogFileAllowed compares them with a
// lowered suffix that starts at the dot.
constexpr std::string_view kCatalogExtensions[] = {".yaml", ".yml", ".json", ".svg", ".png", ".webp"};

// Only the part from the last dot counts: "SCENE.YAML" gives ".yaml" and passes, "a.yaml.bak"
// gives ".bak" and fails, and a name without a dot fails.
bool CatalogFileAllowed(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = AsciiLower(std::string_view(name).substr(dot));
  return std::find(std::begin(kCatalogExtensions), std::end(kCatalogExtensions), ext) != std::end(kCatalogExtensions);
}

core::Error FsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return core::Error::New(fmt::format("{} {}: {}", op, path, ec.message()));
}

// Whether path exists (without following a link at its end).
core::Result<bool> Exists(const std::string& path) {
  // A dangling link counts as existing. Only ENOENT means absent; another error, such as a folder
  // that may not be searched, is passed on so that it is not mistaken for a free place.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return core::Fail(core::Error::New(fmt::format("lstat {}: {}", path, core::ErrnoText(errno))));
}

// Copies the tree below source_dir into stage_dir, in name order.
core::Status CopyCatalogTree(const std::string& source_root, const std::string& rel, const std::string& stage_root) {
  const std::string source_dir = rel.empty() ? source_root : source_root + "/" + rel;
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // The error_code forms do not throw: a failure to open or advance ends the loop and is reported
  // below, so a partly read folder is not copied as if it were complete.
  for (fs::directory_iterator it(source_dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return core::Fail(FsError("读取目录", source_dir, ec));
  // Directory iteration has no fixed order. Sorting makes the copy repeatable and lets the same
  // entry be reported first when several would be refused.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
    // symlink_status describes the link itself. Following it would make a link to a folder look
    // like a plain folder and let the copy leave the source tree.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return core::Fail(FsError("lstat", entry.path().string(), ec));
    if (fs::is_symlink(status)) return core::Fail(fmt::format("开发场景目录不能包含符号链接: {}", entry_rel));
    if (fs::is_directory(status)) {
      const std::string made = stage_root + "/" + entry_rel;
      // One level is enough, because the parent was made by the calling recursion or is the stage
      // folder itself. An entry that already exists is an error here.
      if (::mkdir(made.c_str(), kFolderMode) != 0) {
        return core::Fail(fmt::format("mkdir {}: {}", made, core::ErrnoText(errno)));
      }
      if (auto copied = CopyCatalogTree(source_root, entry_rel, stage_root); !copied) return copied;
      continue;
    }
    if (!CatalogFileAllowed(name)) return core::Fail(fmt::format("开发场景目录包含不支持的文件: {}", entry_rel));
    if (auto copied = CopyRegularFile(entry.path().string(), stage_root + "/" + entry_rel); !copied) return copied;
  }
  return core::Ok();
}

core::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return core::Fail(fmt::format("rename {} {}: {}", from, to, core::ErrnoText(errno)));
  }
  return core::Ok();
}

// The folder's absolute, cleaned path.
core::Result<std::string> AbsolutePath(const std::string& path) {
  // The path need not exist and links in it stay as given, unlike the content folders, which
  // ResolveRuntimeContent resolves. Whether the folder is usable is checked by the callers.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return core::Fail(FsError("解析路径", path, ec));
  return core::CleanPath(absolute.string());
}

// Runs uv sync on the project folder, with a progress line on a terminal.
core::Status SyncProject(const core::Context& ctx, const std::string& project) {
  ports::process::Command uv;
  uv.path = "uv";
  // With --frozen uv takes the lock file as it is and does not update it, so an installation
  // leaves the checkout's locked versions alone.
  uv.args = {"sync", "--project", project, "--frozen"};
  std::string output;
  core::Status synced;
  {
    // The inner block ends the progress line before the result is looked at, so no error is
    // reported while the line is still alive.
    ProgressLine progress("同步开发 Runtime 环境（uv sync）");
    synced = ports::process::RunCombinedOutput(ctx, uv, &output);
  }
  if (!synced) {
    const core::Error& cause = synced.error();
    // Joins the process error and what uv printed, for example "exit status 7: error: lock out of
    // date", and keeps the cause attached to the new error.
    return core::Fail(core::Error::WrapText(
        fmt::format("同步开发 Runtime 环境失败: {}: {}", cause.Message(), core::TrimSpace(output)), cause));
  }
  return core::Ok();
}

}  // namespace
}  // namespace runtime_dev_detail

simulation::RuntimeProfile DevelopmentRuntimeProfile(std::string_view profile_id) {
  simulation::RuntimeProfile p;
  p.runtime_profile_id = std::string(profile_id);
  p.name = std::string(profile_id) + " (development)";
  p.engine = "mujoco";
  p.api_version = "v1";
  p.capabilities.viewer = true;
  p.capabilities.scene_step = true;
  p.capabilities.scene_reset = true;
  // A default for the profiles without a free camera; the native-mujoco branch below replaces the
  // whole list.
  p.capabilities.viewer_camera_modes = {"fixed"};
  p.capabilities.sensor_kinds = {"rgb", "depth", "contact", "holding"};
  p.environment = "development-source";
  // The ready and available flags are set without a test here. InstallDevelopmentRuntime stores
  // them only after its smoke test has passed.
  p.environment_ready = true;
  p.available = true;
  p.availability_known = true;
  if (profile_id == "native-mujoco") {
    p.loader = "native";
    p.scene_kinds = {"scene_document", "asset_scene"};
    p.capabilities.editable_scene = true;
    p.capabilities.viewer_camera_modes = {"free", "fixed"};
    p.capabilities.robot_models = {"r1_pro_chassis"};
  } else if (profile_id == "robosuite-1.5") {
    p.loader = "robosuite";
    p.scene_kinds = {"robosuite-task"};
    p.capabilities.native_evaluator = true;
    p.capabilities.robot_models = {"franka_panda"};
  } else if (profile_id == "libero-robosuite-1.4") {
    p.loader = "libero";
    p.scene_kinds = {"libero-task", "libero-pro-evaluation"};
    p.capabilities.native_evaluator = true;
    p.capabilities.robot_models = {"franka_panda"};
  } else {
    // InstallDevelopmentRuntime does not get here, as it refuses ids outside kDevProfiles first.
    // Scene kinds and robot models stay unset.
    p.loader = "libero";
  }
  return p;
}

DevelopmentSmokeRequest DevelopmentSmoke(std::string_view profile_id) {
  using namespace runtime_dev_detail;
  const DevProfileRow* row = FindProfile(profile_id);
  if (row == nullptr) row = &kDevProfiles[0];
  core::Json body = core::Json::object();  // members in alphabetical order
  body["headless"] = true;
  body["layout"] = std::string(row->layout);
  body["request_id"] = kSmokeRequestID;
  body["seed"] = kSmokeSeed;
  return {std::string(row->scene_key), core::Marshal(body)};
}

core::Status CopyDevelopmentCatalog(const std::string& source, const std::string& target, bool replace,
                                    const std::string& work_dir, const CatalogCheck& check) {
  using namespace runtime_dev_detail;
  // Looked at before any copying, so a refusal costs nothing and leaves no stage. The answer is
  // used again below to choose between a plain rename and a swap.
  auto target_exists = Exists(target);
  if (!target_exists) return core::Fail(target_exists.error());
  if (*target_exists && !replace) return core::Fail("开发场景目录已存在；请先使用同一 installation 修复流程");

  if (auto made = core::MkdirAll(work_dir, kFolderMode); !made) return made;
  auto made_stage = MakeTemporaryTree(work_dir, ".dev-scene-catalog-");
  if (!made_stage) return core::Fail(made_stage.error());
  TemporaryTree stage = std::move(*made_stage);

  if (auto copied = CopyCatalogTree(source, "", stage.path()); !copied) return copied;
  // Loads the staged copy, not the source, so what is checked is exactly what will be renamed into
  // place, even if the source changes meanwhile.
  auto catalog = simulation::LoadSceneCatalog(stage.path());
  if (!catalog) return core::Fail(catalog.error());
  if (check) {
    if (auto checked = check(**catalog); !checked) return checked;
  }

  // A catalog it replaces waits beside the stage until the new one is in.
  const std::string previous = work_dir + "/" + fs::path(target).filename().string() + ".previous";
  bool moved_aside = false;
  if (*target_exists) {
    std::error_code ec;
    // Clears what an interrupted swap may have left, since rename cannot put a folder over one
    // that is not empty. A missing path is no error for remove_all.
    fs::remove_all(previous, ec);
    if (ec) return core::Fail(FsError("删除", previous, ec));
    if (auto moved = Rename(target, previous); !moved) return moved;
    moved_aside = true;
  }
  // Rename works only within one file system, so work_dir and the target's folder must share one.
  // It makes the whole catalog appear in a single step, which a copy into target could not do.
  if (auto moved = Rename(stage.path(), target); !moved) {
    if (moved_aside) (void)Rename(previous, target);  // the failed rename is what is reported
    return moved;
  }
  // The tree now lives at target, so the stage must give up its claim on it.
  stage.Keep();
  if (moved_aside) {
    std::error_code ec;
    fs::remove_all(previous, ec);
    if (ec) return core::Fail(FsError("删除", previous, ec));
  }
  return core::Ok();
}

core::Status InstallDevelopmentRuntime(const RuntimeInstallLayout& layout, const RuntimeInstallOptions& options,
                                       const SmokeTiming& timing) {
  using namespace runtime_dev_detail;
  const std::string& profile_id = options.profile_id;
  if (profile_id.empty()) return core::Fail("--dev-source 必须同时提供 --profile");
  // An upgrade keeps the profile that projects chose the installation for.
  if (!options.expected_profile_id.empty() && profile_id != options.expected_profile_id) {
    return core::Fail(
        fmt::format("升级 Pack profile {} 与 installation profile {} 不一致", profile_id, options.expected_profile_id));
  }
  auto source = AbsolutePath(options.dev_source);
  if (!source) return core::Fail(source.error());
  struct stat st{};
  const std::string pyproject = *source + "/pyproject.toml";
  // stat follows links, so a linked pyproject.toml is accepted, while a folder of that name is
  // not.
  if (::stat(pyproject.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return core::Fail("--dev-source 不是 plugin-mujoco 源码根目录");
  }
  // Must come before uv runs, because the row decides which project is synchronised: for
  // robosuite-1.5 and the source /src that is /src/profiles/robosuite.
  const DevProfileRow* row = FindProfile(profile_id);
  if (row == nullptr) return core::Fail("开发模式 profile 不受支持");
  const std::string project = row->project.empty() ? *source : *source + "/" + std::string(row->project);

  // Supplies the context for both uv and the smoke test, so it has to live until the last of them
  // is done.
  InstallationContext installation_ctx;
  const core::Context& ctx = installation_ctx.ctx();

  if (auto synced = SyncProject(ctx, project); !synced) return synced;

  auto content = ResolveRuntimeContent(profile_id, options);
  if (!content) return core::Fail(content.error());

  const std::string id = options.installation_id.empty() ? "dev-" + profile_id : options.installation_id;
  // The id becomes the manifest's file name and the catalog's folder name, so it is checked before
  // either path is built.
  if (!InstallationIDValid(id)) return core::Fail("installation_id 格式无效");

  simulation::RuntimeInstallation record;
  record.schema_version = 2;
  record.installation_id = id;
  record.profile = DevelopmentRuntimeProfile(profile_id);
  record.pack_id = "dev-" + profile_id;
  record.pack_version = kDevPackVersion;
  record.runner = profile_id;
  record.launch_mode = simulation::kLaunchModeProcess;
  record.environment_path = project + "/.venv";
  record.content_refs = std::move(*content);
  record.accepted_licenses = NormalizedStrings(options.accepted_licenses);
  record.development = true;
  record.endpoint = SelectRuntimeEndpoint(options.endpoint, "", profile_id);
  record.enabled = true;
  record.installed_version = kDevInstalledVersion;

  const DevelopmentSmokeRequest smoke = DevelopmentSmoke(profile_id);
  {
    ProgressLine progress("Runtime smoke");
    // Works on a copy of timing so that each step reaches both the progress line and the caller's
    // own hook. The lambda refers to progress, which is why the smoke test runs inside this block.
    SmokeTiming shown = timing;
    shown.on_step = [&](std::string_view step) {
      progress.SetStep(step);
      if (timing.on_step) timing.on_step(step);
    };
    if (auto tested = RunRuntimeSmoke(ctx, smoke.scene_key, smoke.body, record, shown); !tested) return tested;
  }

  // An existing installation is refused before its catalog can be touched.
  const std::string manifest = layout.runtimes_dir + "/" + id + ".yaml";
  auto manifest_exists = Exists(manifest);
  if (!manifest_exists) return core::Fail(manifest_exists.error());
  if (*manifest_exists && !options.replace) return core::Fail("开发 Runtime 已存在；修复时使用 --replace");

  if (!core::TrimUnicodeSpace(options.scene_catalog).empty()) {
    auto catalog_source = AbsolutePath(options.scene_catalog);
    if (!catalog_source) return core::Fail(catalog_source.error());
    if (::stat(catalog_source->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return core::Fail("--scene-catalog 必须指向包含 catalog YAML 与 authoring 资源的目录");
    }
    const std::string target = layout.catalog_dir + "/" + id;
    auto compatible = [&](const simulation::SceneCatalogService& catalog) -> core::Status {
      // A catalog can load well and still hold entries for other profiles only; this refuses it
      // while it is still in the stage.
      if (catalog.List(profile_id).empty()) return core::Fail("开发场景目录没有兼容条目");
      return core::Ok();
    };
    if (auto copied = CopyDevelopmentCatalog(*catalog_source, target, options.replace, layout.work_dir, compatible);
        !copied) {
      return copied;
    }
    record.scene_catalog_path = target + "/catalog.yaml";
  }

  const std::string yaml = simulation::MarshalRuntimeInstallationYAML(record);
  // Comes after the catalog swap, so the manifest does not name a catalog that is not there yet.
  if (auto written = WriteRuntimeManifest(manifest, yaml); !written) return written;
  Out(fmt::format("✓ 开发 Runtime {} 已安装并标记 development；不得用于 RC 验收\n", id));
  return core::Ok();
}

}  // namespace talveron::cli
