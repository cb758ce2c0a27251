// talveron runtime install: option parsing, the installation's folders and
// the start of every installation.
#include "cmd/talveron/runtime_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cmd/talveron/app.h"
#include "cmd/talveron/init.h"
#include "cmd/talveron/output.h"
#include "cmd/talveron/progress_line.h"
#include "cmd/talveron/runtime.h"
#include "cmd/talveron/runtime_acquire.h"
#include "cmd/talveron/runtime_activate.h"
#include "cmd/talveron/runtime_content.h"
#include "cmd/talveron/runtime_dev.h"
#include "cmd/talveron/runtime_environment.h"
#include "cmd/talveron/runtime_smoke.h"
#include "internal/ports/stop/stop.h"
#include "internal/simulation/install_rules.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/runtime_pack.h"
#include "pkg/config/config.h"
#include "pkg/core/files.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"
#include "pkg/flags/flags.h"

namespace talveron::cli {

// Tags errors that come from the flag set, so that RunRuntimeInstall can tell them from this
// file's own argument errors and not print them twice.
const core::Error ErrRuntimeInstallFlags = core::Error::New("Runtime 安装参数无效");

namespace runtime_install_detail {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxIdentifierLength = 128;
constexpr unsigned kPrivateFolderMode = 0700;

// False for an empty string, which is how RuntimeVersionValid rejects an empty part such as the
// middle of "1..2".
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// pack_id@version, tested before the flags are read.
bool IsPackReference(std::string_view arg) {
  const size_t at = arg.find('@');
  if (at == std::string_view::npos || arg.find('@', at + 1) != std::string_view::npos) return false;
  return InstallationIDValid(arg.substr(0, at)) && RuntimeVersionValid(arg.substr(at + 1));
}

// Trims a configured folder and makes it absolute and clean. A relative value is taken from the
// current working folder; key serves only the error messages.
core::Result<std::string> AbsoluteSetting(std::string_view key, std::string_view value) {
  const std::string_view trimmed = core::TrimUnicodeSpace(value);
  // An empty setting would put installations into the working folder.
  if (trimmed.empty()) return core::Fail(fmt::format("{} 未配置", key));
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(trimmed), ec);
  if (ec) {
    return core::Fail(core::Error::Wrap(fmt::format("解析 {} {} 失败", key, trimmed), core::Error::New(ec.message())));
  }
  return core::CleanPath(absolute.string());
}

// The folder's parent and name, lexically: "/a/b" gives "/a" and "b".
std::string WorkDirOf(const std::string& catalog_dir) {
  const fs::path dir(catalog_dir);
  // For "/a/b" this gives "/a/.b.work", beside the catalog folder and not inside it.
  return (dir.parent_path() / ("." + dir.filename().string() + ".work")).string();
}

// Removes the folders an unfinished pack installation made, unless
// disarmed: the environment and the permanent pack folder, each only when
// it is new and lies strictly inside its root, and then its parent when
// that is new too and left empty.
class NewFolders {
 public:
  NewFolders() = default;
  // Runs on each early return of InstallPack that has not disarmed it. A noted path that is
  // already gone, such as an environment BuildRuntimeEnvironment removed itself, is no problem:
  // remove_all accepts a missing path, and the parent still gets its turn.
  ~NewFolders() {
    for (const auto& folder : folders_) {
      std::error_code ec;
      fs::remove_all(folder.path, ec);  // best effort: the command fails with the step's own error
      // rmdir refuses a folder with anything in it, so a parent that has meanwhile received
      // another version stays.
      if (!folder.parent.empty()) (void)::rmdir(folder.parent.c_str());  // only when empty
    }
  }
  NewFolders(const NewFolders&) = delete;
  NewFolders& operator=(const NewFolders&) = delete;

  // Notes path for removal when it does not exist now and lies strictly
  // inside root.
  core::Status Note(const std::string& root, const std::string& path) {
    // Must be called before the path is created. A path that already exists is not noted, so a
    // failed reinstall leaves the earlier installation's folder alone.
    auto exists = Exists(path);
    if (!exists) return core::Fail(exists.error());
    if (*exists || !PathInside(root, path)) return core::Ok();
    Folder folder{path, {}};
    const std::string parent = fs::path(path).parent_path().string();
    auto parent_exists = Exists(parent);
    if (!parent_exists) return core::Fail(parent_exists.error());
    // With root "/p" and path "/p/x/1.0.0", a missing "/p/x" is noted as well. For a path directly
    // below the root the parent is the root itself, which is not strictly inside and so is never
    // removed.
    if (!*parent_exists && PathInside(root, parent)) folder.parent = parent;
    folders_.push_back(std::move(folder));
    return core::Ok();
  }
  // Forgets the notes without touching the disk; the folders then stay.
  void Disarm() { folders_.clear(); }

 private:
  struct Folder {
    std::string path;
    std::string parent;  // empty: not removed
  };
  static core::Result<bool> Exists(const std::string& path) {
    struct stat st{};
    // lstat does not follow links, so even a link that points nowhere counts as existing and is
    // left in place.
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return core::Fail(fmt::format("lstat {}: {}", path, core::ErrnoText(errno)));
  }
  std::vector<Folder> folders_;
};

// Installs from a pack: acquisition, checks, the permanent pack folder, the
// Python environment, the smoke test and the activation.
core::Status InstallPack(const RuntimeInstallLayout& layout, const std::string& reference,
                         const RuntimeInstallOptions& options) {
  // One context covers all the steps from acquiring the pack to the smoke test, so they share a
  // single time limit and a single interrupt.
  InstallationContext installation_ctx;
  const core::Context& ctx = installation_ctx.ctx();

  auto staged = AcquireRuntimePack(ctx, reference, layout, options);
  if (!staged) return core::Fail(staged.error());
  auto manifest = simulation::LoadRuntimePack(staged->path());
  if (!manifest) return core::Fail(manifest.error());
  const std::string& profile_id = manifest->profile.runtime_profile_id;
  // When the caller names a profile, the pack must carry the same one. This is settled while the
  // pack is only staged, before a permanent folder is made for it.
  if (!options.expected_profile_id.empty() && profile_id != options.expected_profile_id) {
    return core::Fail(
        fmt::format("升级 Pack profile {} 与 installation profile {} 不一致", profile_id, options.expected_profile_id));
  }
  std::string id(core::TrimUnicodeSpace(options.installation_id));
  // The default id must pass the same rule as a given one. "local-" takes 6 of the 128 characters,
  // so a profile id longer than 122 is refused below unless an id is supplied.
  if (id.empty()) id = "local-" + profile_id;
  if (!InstallationIDValid(id)) return core::Fail("installation_id 格式无效");

  auto content = ResolveRuntimeContent(manifest->runner, options);
  if (!content) return core::Fail(content.error());
  // Missing content or licences stop the installation here, before the permanent pack folder and
  // the environment exist, so nothing has to be undone.
  if (auto satisfied =
          ValidateContentRequirements(ctx, *content, manifest->content_requirements, options.accepted_licenses);
      !satisfied) {
    return satisfied;
  }

  const std::string pack_dir = layout.packs_dir + "/" + manifest->pack_id + "/" + manifest->pack_version;
  NewFolders new_folders;
  // The folder has to be noted before MaterializeRuntimePack creates it; afterwards it would look
  // like an existing one and escape the cleanup.
  if (auto noted = new_folders.Note(layout.packs_dir, pack_dir); !noted) return noted;
  // Until the permanent folder has loaded, a failure removes nothing: the
  // copy leaves no folder behind, and a folder it made that then does not
  // load stays for runtime doctor to look at.
  if (auto made = MaterializeRuntimePack(staged->path(), pack_dir); !made) {
    new_folders.Disarm();
    return made;
  }
  // Reads the manifest again from the permanent folder. The environment, the record and the
  // activation use this copy, so they describe the pack at the path the record stores and not the
  // staged one.
  auto installed = simulation::LoadRuntimePack(pack_dir);
  if (!installed) {
    new_folders.Disarm();
    return core::Fail(installed.error());
  }

  // The environment is kept per installation id and version: ids "a" and "b" on pack version 1.2.0
  // share one pack folder but get "a/1.2.0" and "b/1.2.0". Another version gets a folder of its
  // own beside the old one.
  const std::string env_dir = layout.envs_dir + "/" + id + "/" + installed->pack_version;
  if (auto noted = new_folders.Note(layout.envs_dir, env_dir); !noted) return noted;
  if (auto built = BuildRuntimeEnvironment(ctx, pack_dir, env_dir, *installed); !built) return built;

  // The record is filled from the installed manifest, the options and the two folders. The smoke
  // test receives it in memory first, and activation gets the same record.
  simulation::RuntimeInstallation record;
  record.schema_version = 2;
  record.installation_id = id;
  record.profile = installed->profile;
  record.pack_id = installed->pack_id;
  record.pack_version = installed->pack_version;
  record.runner = installed->runner;
  record.launch_mode = simulation::kLaunchModeProcess;
  record.environment_path = env_dir;
  record.pack_path = pack_dir;
  // Moves the resolved content out, so content must not be used after this line.
  record.content_refs = std::move(*content);
  record.accepted_licenses = NormalizedStrings(options.accepted_licenses);
  record.endpoint = SelectRuntimeEndpoint(options.endpoint, installed->endpoint, installed->profile.runtime_profile_id);
  record.hardware_requirements = installed->hardware_requirements;
  record.enabled = true;
  record.installed_version = installed->pack_version;

  {
    // Declared before timing, whose callback refers to it, so it outlives the callback. The block
    // ends the progress line before the success messages are printed.
    ProgressLine progress("Runtime smoke");
    SmokeTiming timing;
    timing.on_step = [&](std::string_view step) { progress.SetStep(step); };
    // Comes before activation so that a runtime that fails to start is not activated. The return
    // also triggers new_folders, which deletes the pack and environment folders if this run made
    // them.
    if (auto tested = RunInstalledRuntimeSmoke(ctx, pack_dir, record, *installed, timing); !tested) return tested;
  }

  // Uses just the file name of the manifest's path: "scenes/all.yaml" for id "a" becomes
  // "<catalog_dir>/a/all.yaml". It is filled in after the smoke test, which therefore runs with
  // the field still unset.
  record.scene_catalog_path =
      layout.catalog_dir + "/" + id + "/" + fs::path(installed->scene_catalog.path).filename().string();
  if (auto activated = ActivateRuntimeInstallation(pack_dir, options.replace, layout, record, *installed); !activated) {
    return activated;
  }
  // From here the activated record points at both folders, so they must stay. Disarming any
  // earlier would leave them behind when activation fails.
  new_folders.Disarm();
  Out(fmt::format("✓ Runtime {} ({}@{}) 已安装并通过真实场景 smoke\n", id, installed->pack_id,
                  installed->pack_version));
  Out(fmt::format("  环境: {}\n  清单: {}\n", env_dir, layout.runtimes_dir + "/" + id + ".yaml"));
  return core::Ok();
}

}  // namespace
}  // namespace runtime_install_detail

bool RuntimeVersionValid(std::string_view version) {
  using namespace runtime_install_detail;
  // Looks at the part before the first "-" and wants three dotted numbers there. "1.2.0-dev.3" is
  // judged by "1.2.0"; "1.2" has too few parts, and "1.2.0+x" fails because "0+x" is not all
  // digits.
  const std::string_view core_part = version.substr(0, version.find('-'));
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = core_part.find('.', start);
    if (!IsDigits(core_part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    // After a trailing dot, start equals the length, where substr still returns an empty string.
    // "1.2." is thus rejected by IsDigits and does not throw.
    start = dot + 1;
  }
  return parts == 3;
}

// The length is counted in bytes. IsPackReference applies the same rule to pack ids, so a change
// here alters which words are taken for a pack reference.
bool InstallationIDValid(std::string_view id) {
  using namespace runtime_install_detail;
  return id.size() <= kMaxIdentifierLength && simulation::IsIdentifier(id);
}

core::Result<ParsedRuntimeInstall> ParseRuntimeInstallOptions(std::string_view set_name,
                                                              const std::vector<std::string>& args) {
  using namespace runtime_install_detail;
  ParsedRuntimeInstall parsed;
  std::vector<std::string> words;
  words.reserve(args.size());
  // The first word of the form pack@version is lifted out before the flags are parsed, so it may
  // stand before, between or after them. A second one stays among the words, and if it is left
  // over as an argument it is refused as a duplicate.
  for (const auto& arg : args) {
    if (parsed.reference.empty() && IsPackReference(arg)) {
      parsed.reference = arg;
    } else {
      words.push_back(arg);
    }
  }

  RuntimeInstallOptions& o = parsed.options;
  flags::FlagSet set{std::string(set_name)};
  set.String("c", "", "配置文件路径").Bind(&o.config_path);
  set.String("pack", "", "离线 Runtime Pack 制品").Bind(&o.pack_archive);
  set.String("dev-source", "", "plugin-mujoco 源码目录（仅开发）").Bind(&o.dev_source);
  set.String("profile", "", "开发源码模式的 Runtime Profile").Bind(&o.profile_id);
  set.String("installation-id", "", "本机 installation_id").Bind(&o.installation_id);
  // Shares its field with --installation-id, so the two flags are different spellings of one
  // setting and the rest of the code cannot tell which was used.
  set.String("id", "", "已有 installation_id（upgrade）").Bind(&o.installation_id);
  set.String("registry", "", "Runtime Pack Registry HTTPS 根地址").Bind(&o.registry);
  set.String("sha256", "", "离线制品 SHA256").Bind(&o.expected_sha256);
  set.String("asset-root", "", "MuJoCo 资产根目录").Bind(&o.asset_root);
  set.String("model-root", "", "Robot Model Bundle 根目录").Bind(&o.model_root);
  set.String("libero-root", "", "固定版本 LIBERO 源码/数据目录").Bind(&o.libero_root);
  set.String("libero-pro-root", "", "固定版本 LIBERO-Pro 目录").Bind(&o.libero_pro_root);
  set.String("scene-catalog", "", "开发模式场景目录 YAML").Bind(&o.scene_catalog);
  set.String("endpoint", "", "本机 Runtime endpoint 覆盖").Bind(&o.endpoint);
  set.Strings("accept-license", "确认外部内容许可，可重复")
      .Bind(&o.accepted_licenses)
      .Check([](std::string value) -> core::Result<std::string> {
        std::string trimmed(core::TrimUnicodeSpace(value));
        if (trimmed.empty()) return core::Fail("许可确认名不能为空");
        return trimmed;
      });
  set.Bool("replace", false, "升级或修复同一 installation").Bind(&o.replace);

  // A parse failure keeps the flag set's own text and additionally carries ErrRuntimeInstallFlags,
  // which RunRuntimeInstall looks for.
  auto result = set.Parse(words);
  if (!result)
    return core::Fail(core::Error::WrapText(result.error().Message(), {ErrRuntimeInstallFlags, result.error()}));

  const auto& rest = result->Args();
  if (rest.size() > 1) return core::Fail("最多只能提供一个 pack@version");
  if (rest.size() == 1) {
    if (!parsed.reference.empty()) return core::Fail("重复提供 pack@version");
    // Reached by a word that did not match pack@version, such as "demo". It is taken as the
    // reference as it stands, and its form is not tested again in this function.
    parsed.reference = rest.front();
  }

  // Counts the sources that are not blank, so neither none (0) nor a pair such as a reference with
  // --pack (2) gets through. A value of only spaces counts as not given.
  const int sources = static_cast<int>(!core::TrimUnicodeSpace(parsed.reference).empty()) +
                      static_cast<int>(!core::TrimUnicodeSpace(o.pack_archive).empty()) +
                      static_cast<int>(!core::TrimUnicodeSpace(o.dev_source).empty());
  if (sources != 1) return core::Fail("必须且只能选择 pack@version、--pack 或 --dev-source");
  return parsed;
}

core::Result<RuntimeInstallLayout> RuntimeInstallPaths(std::string_view config_flag) {
  using namespace runtime_install_detail;
  // Reads the configuration and computes paths but creates no folders, which lets doctor use it
  // without changing anything on disk.
  auto path = config::ResolvePath(config_flag);
  if (!path) return core::Fail(path.error());
  auto cfg = config::Load(*path);
  if (!cfg) return core::Fail(cfg.error());
  auto runtimes = AbsoluteSetting("simulation.runtimes_dir", cfg->Simulation.RuntimesDir);
  if (!runtimes) return core::Fail(runtimes.error());
  auto catalogs = AbsoluteSetting("simulation.catalog_dir", cfg->Simulation.CatalogDir);
  if (!catalogs) return core::Fail(catalogs.error());

  RuntimeInstallLayout layout;
  layout.config_path = *path;
  // The pack and environment folders hang off a root derived from the configuration file's path,
  // while the runtimes and catalog folders come from its settings.
  layout.root = RuntimeRoot(*path);
  layout.runtimes_dir = std::move(*runtimes);
  layout.catalog_dir = std::move(*catalogs);
  layout.packs_dir = (fs::path(layout.root) / "runtime-packs").string();
  layout.envs_dir = (fs::path(layout.root) / "runtime-envs").string();
  // Must follow the assignment of catalog_dir, since the local catalogs value has been moved from
  // by then.
  layout.work_dir = WorkDirOf(layout.catalog_dir);
  // The configuration is handed over last, after all its settings have been read, and is shared as
  // const with whoever copies the layout.
  layout.config = std::make_shared<const config::Config>(std::move(*cfg));
  return layout;
}

core::Result<InstalledRuntime> FindInstalledRuntime(std::string_view config_flag, const std::string& id) {
  auto layout = RuntimeInstallPaths(config_flag);
  if (!layout) return core::Fail(layout.error());
  auto catalog = simulation::LoadRuntimeInstallations(layout->runtimes_dir);
  if (!catalog) return core::Fail(catalog.error());
  auto installation = (*catalog)->Get(id);
  if (!installation) return core::Fail(installation.error());
  // Hands back the layout and the whole catalog along with the one installation, so a caller need
  // not load them a second time.
  return InstalledRuntime{std::move(*layout), std::move(*catalog), std::move(*installation)};
}

// Empties the folder as well as creating it, so it must run before anything is staged there, and
// nothing worth keeping may be stored in it.
core::Status PrepareInstallWorkFolder(const RuntimeInstallLayout& layout) {
  using namespace runtime_install_detail;
  if (auto made = core::MkdirAll(layout.work_dir, kPrivateFolderMode); !made) return made;
  // Needed besides MkdirAll because a folder that already existed may have wider permissions; this
  // sets 0700 in both cases.
  if (::chmod(layout.work_dir.c_str(), kPrivateFolderMode) != 0) {
    return core::Fail(fmt::format("chmod {}: {}", layout.work_dir, core::ErrnoText(errno)));
  }
  std::error_code ec;
  // The error code forms of the iterator report through ec and do not throw. The loop stops on an
  // error as well as at the end, so ec is tested again afterwards to tell the two apart.
  for (fs::directory_iterator it(layout.work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec so that a failed removal is reported with the entry's own path and does
    // not disturb the iteration's state.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) {
      return core::Fail(core::Error::Wrap(fmt::format("清理安装工作目录 {} 失败", it->path().string()),
                                          core::Error::New(rm.message())));
    }
  }
  if (ec) {
    return core::Fail(
        core::Error::Wrap(fmt::format("读取安装工作目录 {} 失败", layout.work_dir), core::Error::New(ec.message())));
  }
  return core::Ok();
}

InstallationContext::InstallationContext(core::Duration limit) {
  core::Context parent = core::Context::Background();
  // Without the interrupt context (another listener of this process), an
  // interrupt ends talveron at once as usual.
  if (auto notify = ports::stop::NotifyContext(parent)) {
    parent = notify->ctx;
    stop_interrupts_ = notify->stop;
  }
  // The timed context is a child of the interrupt context where there is one, so whichever comes
  // first, the limit or an interrupt, ends the work run under it.
  auto [ctx, cancel] = core::Context::WithTimeout(parent, limit);
  ctx_ = ctx;
  cancel_ = cancel;
}

InstallationContext::~InstallationContext() {
  // Cancels the timed context before giving up the interrupt listener it may hang from.
  // stop_interrupts_ is empty when no listener was obtained, hence the test.
  cancel_();
  if (stop_interrupts_) stop_interrupts_();
}

// Bad arguments give the usage status and a failed installation the failed status, so a script can
// tell them apart.
int RunRuntimeInstall(Args args) {
  const std::vector<std::string> words(args.begin(), args.end());
  auto parsed = ParseRuntimeInstallOptions("runtime install", words);
  if (!parsed) {
    // The flag set has written its own error and listing.
    if (!core::Is(parsed.error(), ErrRuntimeInstallFlags)) Err(parsed.error().Message() + "\n");
    return kExitUsage;
  }
  if (auto installed = InstallRuntimePack(parsed->reference, parsed->options); !installed) {
    Err("Runtime 安装失败: " + installed.error().Message() + "\n");
    return kExitFailed;
  }
  return kExitOK;
}

core::Status InstallRuntimePack(const std::string& reference, const RuntimeInstallOptions& options) {
  using namespace runtime_install_detail;
  auto layout = RuntimeInstallPaths(options.config_path);
  if (!layout) return core::Fail(core::Error::Wrap("读取 Talveron 安装配置失败", layout.error()));
  // All four must exist before either kind of installation starts. The work folder is prepared
  // separately because it also has to be emptied.
  for (const auto* dir : {&layout->runtimes_dir, &layout->catalog_dir, &layout->packs_dir, &layout->envs_dir}) {
    if (auto made = core::MkdirAll(*dir, kPrivateFolderMode); !made) return made;
  }
  if (auto prepared = PrepareInstallWorkFolder(*layout); !prepared) return prepared;

  // A development source takes precedence. The parser lets only one source through, but a caller
  // that fills in the options itself gets this branch even if it also passes a reference. An
  // offline archive goes the other way and reaches AcquireRuntimePack inside options.
  if (!core::TrimUnicodeSpace(options.dev_source).empty()) return InstallDevelopmentRuntime(*layout, options);
  return InstallPack(*layout, reference, options);
}

}  // namespace talveron::cli
