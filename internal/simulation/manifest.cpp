/*
 * Turns YAML install manifests into a catalog of checked runtime installations. The two folder
 * loaders pick the manifests, and ParseRuntimeInstallation decodes each text and passes it to
 * ValidateRuntimeInstallation, which also rewrites the record by trimming fields, resolving
 * workdir and setting the status. Problems go two ways: an invalid manifest is an error that ends
 * the whole load, while an installation that lacks something it needs to start is kept with status
 * failed and a diagnostic. Records of schema 2 pass extra rules, and their command and workdir are
 * derived, not taken from the manifest.
 */
#include "internal/simulation/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/simulation/catalog.h"
#include "internal/simulation/file_tree.h"
#include "internal/simulation/install_rules.h"
#include "internal/simulation/manifest_yaml.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {

struct Runner {
  std::string_view runner;
  std::string_view executable;
};
// The runner name must match exactly. Two runners share one executable, so the executable does not
// tell which runner was chosen.
constexpr Runner kRunners[] = {
    {"native-mujoco", "plugin-mujoco"},
    {"robosuite-1.5", "talveron-sim-runtime"},
    {"libero-robosuite-1.4", "talveron-sim-runtime"},
};

struct ContentKey {
  std::string_view key;
  std::string_view variable;
};
// A content key is accepted only if it is listed here; both the name lookup and the pack
// validation go through this table.
constexpr ContentKey kContentKeys[] = {
    {"mujoco_assets", "MUJOCO_ASSET_ROOT"},
    {"r1pro_model", "R1PRO_MODEL_ROOT"},
    {"franka_model", "FRANKA_MODEL_ROOT"},
    {"libero_source", "TALVERON_LIBERO_ROOT"},
    {"libero_pro_source", "TALVERON_LIBERO_PRO_ROOT"},
};

std::string Trim(std::string_view s) { return std::string(core::TrimUnicodeSpace(s)); }

// Checks a schema 2 record first and rewrites it at the end, so a refused record keeps its own
// command and workdir. It runs for disabled installations too.
core::Status ValidatePack(RuntimeInstallation& r) {
  // pack_path may be missing only for a development installation; the other fields are required
  // either way.
  if (r.pack_id.empty() || r.pack_version.empty() || r.runner.empty() || r.environment_path.empty() ||
      (r.pack_path.empty() && !r.development)) {
    return core::Fail("正式安装缺少 pack_id、pack_version、runner 或 environment_path");
  }
  if (!IsIdentifier(r.pack_id) || !IsPackVersion(r.pack_version)) return core::Fail("pack_id 或 pack_version 无效");
  if (!IsCanonicalAbsolutePath(r.environment_path)) return core::Fail("environment_path 必须是规范绝对路径");
  if (!r.pack_path.empty() && !IsCanonicalAbsolutePath(r.pack_path)) {
    return core::Fail("pack_path 必须是规范绝对路径");
  }
  if (!r.scene_catalog_path.empty() && !IsCanonicalAbsolutePath(r.scene_catalog_path)) {
    return core::Fail("scene_catalog_path 必须是规范绝对路径");
  }
  auto executable = RuntimeRunnerExecutable(r.environment_path, r.runner);
  if (!executable) return core::Fail(executable.error());
  // Called for its checks alone; the entries it builds are dropped here.
  if (auto content = RuntimeContentEnvironment(r.content_refs); !content) return core::Fail(content.error());
  // Licenses are compared after trimming, so "MIT" and " MIT " count as a repeat. The stored list
  // keeps its original text.
  std::set<std::string> licenses;
  for (const auto& license : r.accepted_licenses) {
    std::string trimmed = Trim(license);
    if (trimmed.empty() || !licenses.insert(trimmed).second) {
      return core::Fail("accepted_licenses 不能包含空值或重复值");
    }
  }
  if (r.launch_mode != kLaunchModeProcess) return core::Fail("Runtime Pack 本机安装的 launch_mode 必须为 process");
  if (!IsLoopbackHTTP(r.endpoint)) return core::Fail("Runtime Pack 本机 endpoint 必须是带端口的 loopback http URL");
  // Whatever command, workdir and environment_refs the manifest gave are replaced here. The later
  // checks in ValidateRuntimeInstallation therefore see the derived values and an empty map of
  // references.
  r.command = {*executable};
  r.workdir = r.environment_path;
  r.environment_refs.clear();
  return core::Ok();
}

// Without a diagnostic the old one is cleared, so a message cannot outlive the status it belonged
// to.
void SetStatus(RuntimeInstallation& r, const char* status, std::string diagnostic = {}) {
  r.status = status;
  r.diagnostic = std::move(diagnostic);
}

// Looks at the text from the last dot and minds the case: "a.yaml.bak" and "a.YAML" are not
// manifests, while a file named just ".yaml" is.
bool HasManifestExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext == ".yaml" || ext == ".yml";
}

// Adds a loaded record, refusing a repeated id.
core::Status AddUnique(std::vector<RuntimeInstallation>& records, std::set<std::string>& ids, RuntimeInstallation r) {
  if (!ids.insert(r.installation_id).second) {
    return core::Fail(fmt::format("Runtime installation_id 重复: {}", r.installation_id));
  }
  records.push_back(std::move(r));
  return core::Ok();
}

}  // namespace

// A path passes only if cleaning leaves it unchanged, so callers can store and compare it as text.
bool IsCanonicalAbsolutePath(std::string_view path) { return path.starts_with('/') && CleanPath(path) == path; }

// The whole text must be one reference: "${A}" is looked up as A, while "${A}/sub" stays as it is.
// The minimum of 4 characters leaves "${}" as plain text, since it names nothing.
std::string ResolveEnvReference(std::string_view text) {
  if (text.size() >= 4 && text.starts_with("${") && text.ends_with('}')) {
    return Trim(core::env::Get(text.substr(2, text.size() - 3)));
  }
  return std::string(text);
}

// Builds the path without looking at the disk: "/opt/env" with "native-mujoco" gives
// "/opt/env/bin/plugin-mujoco".
core::Result<std::string> RuntimeRunnerExecutable(std::string_view environment_path, std::string_view runner) {
  for (const auto& r : kRunners) {
    if (r.runner == runner) return fmt::format("{}/bin/{}", environment_path, r.executable);
  }
  return core::Fail(fmt::format("Runtime runner {} 不受支持", core::Quote(runner)));
}

core::Result<std::string> RuntimeContentEnvironmentName(std::string_view content_key) {
  for (const auto& c : kContentKeys) {
    if (c.key == content_key) return std::string(c.variable);
  }
  return core::Fail(fmt::format("未知 Runtime content_ref: {}", content_key));
}

core::Result<std::vector<std::string>> RuntimeContentEnvironment(
    const std::map<std::string, std::string>& content_refs) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : content_refs) {
    auto name = RuntimeContentEnvironmentName(key);
    if (!name) return core::Fail(name.error());
    // The untrimmed value must start with a slash, so a leading space is refused too.
    if (Trim(value).empty() || !value.starts_with('/')) {
      return core::Fail(fmt::format("Runtime content_ref {} 必须是绝对路径", key));
    }
    entries.push_back(*name + "=" + value);
  }
  entries.push_back("MUJOCO_GL=glfw");
  // The map is ordered by content key, not by variable name: "libero_source" comes before
  // "mujoco_assets", but TALVERON_LIBERO_ROOT belongs after MUJOCO_ASSET_ROOT. Sorting the
  // finished entries also puts the fixed MUJOCO_GL entry in its place. With no content references,
  // that entry is the whole result.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A failed result means the manifest itself is invalid. Success may still leave status failed, so
// callers must read the status to learn whether the installation can be used.
core::Status ValidateRuntimeInstallation(RuntimeInstallation& r) {
  r.installation_id = Trim(r.installation_id);
  r.launch_mode = Trim(r.launch_mode);
  r.endpoint = Trim(r.endpoint);
  while (r.endpoint.ends_with('/')) r.endpoint.pop_back();
  // If the reference resolves to empty text, uv and process installations get status failed
  // further down. For schema 2 the value is replaced by ValidatePack.
  r.workdir = ResolveEnvReference(Trim(r.workdir));

  if (r.schema_version != 1 && r.schema_version != 2)
    return core::Fail(fmt::format("schema_version 只支持 1 或 {}", 2));
  if (r.installation_id.empty() || r.profile.runtime_profile_id.empty() || r.profile.engine.empty() ||
      r.profile.loader.empty()) {
    return core::Fail("installation_id、profile_id、engine 和 loader 不能为空");
  }
  if (!IsIdentifier(r.installation_id) || !IsIdentifier(r.profile.runtime_profile_id)) {
    return core::Fail("installation_id 和 profile_id 只能使用小写字母、数字、点、下划线与连字符");
  }
  // Must come before the launch mode checks, because it fills the command and workdir they look
  // at.
  if (r.schema_version == 2) {
    if (auto s = ValidatePack(r); !s) return s;
  }
  // A disabled installation ends here, so its launch mode, endpoint and environment_refs are not
  // checked unless ValidatePack has already done so.
  if (!r.enabled) {
    SetStatus(r, kStatusDisabled);
    return core::Ok();
  }
  if (r.launch_mode == kLaunchModeUV || r.launch_mode == kLaunchModeProcess) {
    if (r.command.empty() || Trim(r.command.front()).empty()) {
      SetStatus(r, kStatusFailed, "安装清单缺少 command");
      return core::Ok();
    }
    if (r.workdir.empty()) {
      SetStatus(r, kStatusFailed, "workdir 环境引用尚未配置");
      return core::Ok();
    }
  } else if (r.launch_mode == kLaunchModeRemote) {
    auto u = ParseEndpointURL(r.endpoint);
    if (!u || (u->scheme != "http" && u->scheme != "https") || !u->has_authority || u->host.empty()) {
      SetStatus(r, kStatusFailed, "remote endpoint 必须是 http(s) URL");
      return core::Ok();
    }
  } else if (r.launch_mode == kLaunchModeContainer) {
    if (Trim(r.image).empty() || r.endpoint.empty()) {
      SetStatus(r, kStatusFailed, "container 安装必须声明 image 和 endpoint");
      return core::Ok();
    }
  } else {
    return core::Fail(fmt::format("launch_mode {} 不受支持", core::Quote(r.launch_mode)));
  }
  // Both sides are names: the value says which TALVERON_ variable to read. Records already marked
  // failed have returned before this check.
  for (const auto& [key, value] : r.environment_refs) {
    if (Trim(key).empty() || !value.starts_with("TALVERON_")) {
      return core::Fail("environment_refs 必须把固定变量名映射到 TALVERON_ 环境变量");
    }
  }
  // Validation does not contact the runtime, so a complete installation starts out as offline.
  SetStatus(r, kStatusOffline);
  return core::Ok();
}

core::Result<RuntimeInstallation> ParseRuntimeInstallation(std::string_view data, std::string source_file) {
  auto decoded = DecodeRuntimeManifestYAML(data);
  if (!decoded) return core::Fail(core::Error::Wrap("解析 Runtime 安装清单失败", decoded.error()));
  decoded->source_file = std::move(source_file);
  if (auto s = ValidateRuntimeInstallation(*decoded); !s) {
    return core::Fail(core::Error::Wrap("Runtime 安装清单无效", s.error()));
  }
  return std::move(*decoded);
}

core::Result<RuntimeInstallation> LoadRuntimeInstallationFile(const std::filesystem::path& path) {
  struct stat st{};
  // lstat sees a symbolic link as itself, so the check for a regular file below refuses links even
  // when their target is a manifest.
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved at once, because the calls that build the message may change errno.
    int err = errno;
    return core::Fail(
        core::Error::Wrap("读取 Runtime 安装清单失败",
                          core::Error::New(fmt::format("lstat {}: {}", path.string(), core::ErrnoText(err)))));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail("Runtime 安装清单必须是普通文件，不能是目录或符号链接");
  auto data = core::ReadFile(path);
  if (!data) return core::Fail(core::Error::Wrap("读取 Runtime 安装清单失败", data.error()));
  return ParseRuntimeInstallation(*data, path.string());
}

// One bad manifest or a repeated id fails the whole load. A folder without manifests gives an
// empty catalog, unlike LoadRuntimeInstallationsFS.
core::Result<std::unique_ptr<RuntimeInstallationCatalog>> LoadRuntimeInstallations(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, bool>> entries;  // name, is folder
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A link to a folder does not count as a folder here. If its name ends in .yaml it goes on to
    // LoadRuntimeInstallationFile and is refused there, not silently skipped.
    bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    entries.emplace_back(it->path().filename().string(), is_dir);
  }
  if (ec) {
    return core::Fail(
        core::Error::Wrap("读取 Runtime 安装清单目录失败",
                          core::Error::New(fmt::format("open {}: {}", dir.string(), core::ErrnoText(ec.value())))));
  }
  // A directory iterator has no fixed order; sorting by name makes the catalog's order, and which
  // manifest is reported first, the same on each run.
  std::sort(entries.begin(), entries.end());
  std::vector<RuntimeInstallation> records;
  std::set<std::string> ids;
  for (const auto& [name, is_dir] : entries) {
    if (is_dir || !HasManifestExtension(name)) continue;
    std::filesystem::path path = dir / name;
    auto r = LoadRuntimeInstallationFile(path);
    if (!r) return core::Fail(core::Error::Wrap(fmt::format("Runtime 安装清单 {} 无效", path.string()), r.error()));
    if (auto s = AddUnique(records, ids, std::move(*r)); !s) return core::Fail(s.error());
  }
  return std::make_unique<RuntimeInstallationCatalog>(std::move(records));
}

core::Result<std::unique_ptr<RuntimeInstallationCatalog>> LoadRuntimeInstallationsFS(const FileTree& tree,
                                                                                     std::string_view dir) {
  auto entries = tree.List(dir);
  if (!entries) return core::Fail(core::Error::Wrap("读取内置 Runtime 安装清单目录失败", entries.error()));
  std::vector<RuntimeInstallation> records;
  std::set<std::string> ids;
  for (const auto& entry : *entries) {
    if (entry.is_dir || !HasManifestExtension(entry.name)) continue;
    std::string path = std::string(dir) + "/" + entry.name;
    auto data = tree.Read(path);
    if (!data)
      return core::Fail(core::Error::Wrap(fmt::format("读取内置 Runtime 安装清单 {} 失败", path), data.error()));
    // The record gets an empty source_file, since the text comes from the tree and not from a path
    // on disk.
    auto r = ParseRuntimeInstallation(*data, "");
    if (!r) return core::Fail(core::Error::Wrap(fmt::format("内置 Runtime 安装清单 {} 无效", path), r.error()));
    if (auto s = AddUnique(records, ids, std::move(*r)); !s) return core::Fail(s.error());
  }
  // A tree without manifests is an error here, and so is one whose YAML files all sit in
  // subfolders, because folders are skipped.
  if (records.empty()) return core::Fail("内置 Runtime 安装清单目录中没有 YAML 文件");
  return std::make_unique<RuntimeInstallationCatalog>(std::move(records));
}

}  // namespace talveron::simulation
