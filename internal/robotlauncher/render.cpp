/*
 * Turns an instance configuration and its bundle into the files of an instance directory. Render
 * and RefreshRenderedConfiguration share RenderInto, which loads both, insists on an empty target,
 * lays out the folders, gathers the template data in a RenderData, writes the files and records
 * the state last. A refresh runs it in a scratch folder while the templates are given the real
 * directory's path, then carries the results over one by one. Helpers return the first error they
 * meet, and callers pass it on.
 */
#include "internal/robotlauncher/render.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "internal/robotlauncher/files.h"
#include "internal/robotlauncher/instance_lock.h"
#include "internal/robotlauncher/opened_instance.h"
#include "internal/robotlauncher/refresh_scratch.h"
#include "pkg/core/files.h"
#include "pkg/core/paths.h"
#include "pkg/robotinstance/common.h"
#include "pkg/robotinstance/manifest.h"
#include "pkg/texttemplate/template.h"

namespace talveron::robotlauncher {

namespace {
namespace render_detail {

namespace fs = std::filesystem;
using texttemplate::RecordField;
using texttemplate::Value;

constexpr unsigned kFolderMode = 0750;
constexpr unsigned kFileMode = 0640;
// For files that hold the access token.
constexpr unsigned kPrivateFileMode = 0600;

// The error number is a parameter so that callers can save errno before a cleanup call changes it.
core::Error SysError(std::string_view op, std::string_view path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)));
}

Value Text(const std::string& s) { return Value::String(s); }

Value TextList(const std::vector<std::string>& items) {
  Value::List list;
  for (const auto& item : items) list.push_back(Value::String(item));
  return Value::MakeList(std::move(list));
}

// An entry gives the field's name, its value and its key in the JSON form; the three must be kept
// in step with robotinstance::ToJson.
Value ToolValue(const robotinstance::ToolConfig& t) {
  return Value::MakeRecord({
      {"ToolRef", Text(t.tool_ref), "toolRef"},
      {"Side", Text(t.side), "side"},
      {"Kind", Text(t.kind), "kind"},
      {"Frame", Text(t.frame), "frame"},
      {"Joint", Text(t.joint), "joint"},
      {"TravelM", Value::Float(t.travel_m), "travelM"},
      {"NormalForceN", Value::Float(t.normal_force_n), "normalForceN"},
      {"MaximumForceN", Value::Float(t.maximum_force_n), "maximumForceN"},
  });
}

// The document as records, with the keys and omissions of its JSON form
// (robotinstance::ToJson).
Value ConfigValue(const robotinstance::Config& c) {
  const auto& r = c.body.robot;
  Value::List tools;
  for (const auto& tool : r.tools) tools.push_back(ToolValue(tool));
  // Options that are not a JSON object become an empty map, so templates meet a map in either
  // case.
  Value robot = Value::MakeRecord({
      {"ID", Text(r.id), "id"},
      {"DisplayName", Text(r.display_name), "displayName"},
      {"Model", Text(r.model), "model"},
      {"Backend", Text(r.backend), "backend"},
      {"BackendProfile", Text(r.backend_profile), "backendProfile"},
      {"SDKEndpoint", Text(r.sdk_endpoint), "sdkEndpoint", true},
      {"FirmwareProfile", Text(r.firmware_profile), "firmwareProfile", true},
      {"URDFPath", Text(r.urdf_path), "urdfPath", true},
      {"PackageDirectories", TextList(r.package_directories), "packageDirectories", true},
      {"Options", r.options.is_object() ? Value::FromJson(r.options) : Value::MakeMap({}), "options", true},
      {"SceneInstanceID", Text(r.scene_instance_id), "sceneInstanceId", true},
      {"Tools", Value::MakeList(std::move(tools)), "tools", true},
  });
  const auto& af = c.body.ability_framework;
  Value framework = Value::MakeRecord({
      {"Endpoint", Text(af.endpoint), "endpoint"},
      {"Managed", Value::Bool(af.managed), "managed"},
      {"ListenAddress", Text(af.listen_address), "listenAddress", true},
  });
  const auto& s = c.body.talveron_server;
  Value server = Value::MakeRecord({
      {"WebSocketURL", Text(s.websocket_url), "websocketURL"},
      {"HTTPURL", Text(s.http_url), "httpURL"},
      {"AccessToken", Text(s.access_token), "accessToken"},
  });
  Value body = Value::MakeRecord({
      {"Bundle", Text(c.body.bundle), "bundle"},
      {"Robot", std::move(robot), "robot"},
      {"AbilityFramework", std::move(framework), "abilityFramework"},
      {"TalveronServer", std::move(server), "talveronServer"},
      {"Pilot", Value::MakeRecord({{"ID", Text(c.body.pilot.id), "id"}}), "pilot"},
  });
  return Value::MakeRecord({
      {"APIVersion", Text(c.api_version), "apiVersion"},
      {"Kind", Text(c.kind), "kind"},
      {"Metadata", Value::MakeRecord({{"Name", Text(c.metadata.name), "name"}}), "metadata"},
      {"Spec", std::move(body), "spec"},
  });
}

// The access mode of a file, or an error.
core::Result<unsigned> ModeOf(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return core::Fail(SysError("stat", path, errno));
  // The mask drops the file type bits: 0100640 for a regular file becomes 0640.
  return static_cast<unsigned>(info.st_mode & 07777);
}

// Refuses a path that is not a folder or not empty; a missing path is
// fine.
core::Status CheckOutputDirectory(const std::string& path) {
  // stat follows symbolic links, so a link to an empty folder is accepted as one.
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return core::Ok();
    return core::Fail(SysError("stat", path, errno));
  }
  if (!S_ISDIR(info.st_mode)) return core::Fail(fmt::format("实例路径不是目录: {}", path));
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return core::Fail(SysError("open", path, errno));
  bool empty = true;
  // readdir returns null both at the end and on an error, and errno alone tells them apart, so it
  // has to be zero before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  // Taken before closedir can change it.
  const int err = errno;
  ::closedir(dir);
  if (empty && err != 0) return core::Fail(SysError("readdir", path, err));
  if (!empty) return core::Fail(fmt::format("实例目录必须为空，拒绝覆盖: {}", path));
  return core::Ok();
}

// Creates path and its missing parents with kFolderMode (set explicitly, so
// the process's umask does not narrow the layout's modes).
core::Status MakeFolder(const std::string& path) {
  // Works from the top down by recursion: for /a/b/c with just /a present, it makes /a/b and then
  // /a/b/c. Folders that already exist keep their modes, and a path that exists as something else
  // is refused with ENOTDIR.
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return core::Ok();
    return core::Fail(SysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = fs::path(path).parent_path().string();
  // The parent of "/" is "/" itself, and a single relative name has an empty parent; both end the
  // recursion.
  if (!parent.empty() && parent != path) {
    if (auto s = MakeFolder(parent); !s) return s;
  }
  if (::mkdir(path.c_str(), kFolderMode) != 0) {
    // The folder may have been made by someone else since the stat above.
    if (errno == EEXIST) return core::Ok();
    return core::Fail(SysError("mkdir", path, errno));
  }
  if (::chmod(path.c_str(), kFolderMode) != 0) return core::Fail(SysError("chmod", path, errno));
  return core::Ok();
}

// The merge covers the top level and does not go deeper: defaults {"a":1,"b":{"x":1}} with options
// {"b":{"y":2}} give {"a":1,"b":{"y":2}}. Anything that is not an object counts as empty, so the
// result is an object in every case.
core::Json MergeOptions(const core::Json& defaults, const core::Json& options) {
  core::Json merged = core::Json::object();
  if (defaults.is_object()) {
    for (const auto& [key, value] : defaults.items()) merged[key] = value;
  }
  if (options.is_object()) {
    for (const auto& [key, value] : options.items()) merged[key] = value;
  }
  return merged;
}

// Render into write_directory; templates see named_directory as the
// instance directory (the same folder, except for a refresh's scratch
// render).
core::Result<robotinstance::State> RenderInto(const std::string& config_path, const std::string& output_directory,
                                              const std::optional<std::string>& named_directory,
                                              const core::Clock& clock) {
  // Loading comes first, so a bad configuration or an unsupported robot is reported before
  // anything is written. The references below point into loaded, which must outlive them.
  auto loaded = LoadConfiguredBundle(config_path);
  if (!loaded) return core::Fail(loaded.error());
  const robotinstance::Config& config = loaded->config;
  const robotinstance::Bundle& bundle = loaded->bundle;
  const auto& robot = config.body.robot;

  auto absolute = robotinstance::AbsolutePath(output_directory);
  if (!absolute) return core::Fail(absolute.error());
  const std::string dir = *absolute;
  // This has to come before the folders are made, since they would make the directory non-empty.
  if (auto s = CheckOutputDirectory(dir); !s) return core::Fail(s.error());
  for (const auto folder : kInstanceFolders) {
    if (auto s = MakeFolder(dir + "/" + std::string(folder)); !s) return core::Fail(s.error());
  }

  auto endpoint = ParseHTTPEndpoint(config.body.ability_framework.endpoint);
  if (!endpoint) return core::Fail(endpoint.error());

  // Files are written under dir, but paths inside them use named. Refreshing /srv/r1 writes into a
  // scratch folder beside it, yet robot_state_path must read /srv/r1/pilot/robot-state.sqlite,
  // because the scratch folder is gone afterwards.
  const std::string named = named_directory.value_or(dir);
  const auto& body = bundle.manifest.body;
  RenderData data;
  data.instance = config;
  data.instance_directory = named;
  data.bundle_directory = bundle.root;
  data.af_host = config.body.ability_framework.listen_address;
  data.af_port = endpoint->port;
  data.robot_state_path = named + "/pilot/robot-state.sqlite";
  data.skill_directory = named + "/pilot/skills";
  data.sdk_package = body.robot.sdk_package;
  // The robot's own options win over the manifest's defaults.
  data.sdk_options = MergeOptions(body.robot.default_sdk_options, robot.options);
  // The registry is optional. Without one, model_registry_path stays unset and no file is written,
  // which is what a refresh looks for when it decides whether to remove an old one.
  if (!body.templates.model_registry.empty()) {
    data.model_registry_path = named + "/model-registry.json";
    if (auto s = CopyFile(bundle.Path(body.templates.model_registry), dir + "/model-registry.json", kFileMode); !s) {
      return core::Fail(s.error());
    }
  }

  if (auto s = RenderTemplate(bundle.Path(body.templates.robot_deployment), dir + "/robot-deployment.yaml", data); !s) {
    return core::Fail(s.error());
  }
  if (auto s =
          RenderTemplate(bundle.Path(body.templates.ability_framework), dir + "/ability-framework/config.yaml", data);
      !s) {
    return core::Fail(s.error());
  }

  // The loaded configuration is encoded anew instead of copying the file at config_path. It
  // includes the access token, hence the private mode.
  auto document = robotinstance::EncodeConfig(config);
  if (!document) return core::Fail(document.error());
  if (auto s = AtomicWrite(dir + "/instance.yaml", *document, kPrivateFileMode); !s) return core::Fail(s.error());

  robotinstance::RenderedBundle rendered;
  rendered.bundle_name = bundle.manifest.metadata.name;
  rendered.bundle_root = bundle.root;
  rendered.bundle_version = bundle.manifest.metadata.version;
  rendered.rendered_at = clock.Now();
  if (auto s =
          AtomicWrite(robotinstance::RenderedBundlePath(dir), robotinstance::EncodeRenderedBundle(rendered), kFileMode);
      !s) {
    return core::Fail(s.error());
  }

  // Written last, so a newly rendered directory has a state only once its other files are in
  // place.
  robotinstance::State state;
  state.instance_name = config.metadata.name;
  state.robot_id = robot.id;
  state.status = std::string(robotinstance::kStatusRendered);
  if (auto s = WriteState(dir, state, clock); !s) return core::Fail(s.error());
  // Read back, so the caller gets the state as it is stored.
  return robotinstance::ReadState(dir);
}

// A state that cannot be read is a refusal too, so a directory that was never rendered cannot be
// refreshed.
core::Status RequireIdle(const std::string& instance_directory) {
  auto state = robotinstance::ReadState(instance_directory);
  if (!state) return core::Fail(state.error());
  if (robotinstance::IsSupervisedStatus(state->status)) {
    return core::Fail(fmt::format("实例当前状态为 {}，拒绝刷新运行中的配置", state->status));
  }
  return core::Ok();
}

// Replaces target with the bytes of source, atomically, with source's mode.
core::Status ReplaceWith(const std::string& source, const std::string& target) {
  auto data = core::ReadFile(source);
  if (!data) return core::Fail(data.error());
  // The mode travels with the bytes: a file that RenderTemplate made 0600 because it holds the
  // token stays 0600 in the instance directory.
  auto mode = ModeOf(source);
  if (!mode) return core::Fail(mode.error());
  return AtomicWrite(target, *data, *mode);
}

}  // namespace render_detail
}  // namespace

texttemplate::Value ToTemplateValue(const RenderData& data) {
  using render_detail::Text;
  using texttemplate::Value;
  // Templates refer to these names, so renaming one breaks the bundles that use it.
  return Value::MakeRecord({
      {"Instance", render_detail::ConfigValue(data.instance)},
      {"InstanceDirectory", Text(data.instance_directory)},
      {"BundleDirectory", Text(data.bundle_directory)},
      {"AFHost", Text(data.af_host)},
      {"AFPort", Text(data.af_port)},
      {"RobotStatePath", Text(data.robot_state_path)},
      {"ModelRegistryPath", Text(data.model_registry_path)},
      {"SkillDirectory", Text(data.skill_directory)},
      {"SDKPackage", Text(data.sdk_package)},
      {"SDKOptions", data.sdk_options.is_object() ? Value::FromJson(data.sdk_options) : Value::MakeMap({})},
  });
}

core::Result<HTTPEndpoint> ParseHTTPEndpoint(std::string_view value) {
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() ||
      (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    return core::Fail(fmt::format("HTTP endpoint 无效: {}", value));
  }
  if (!robotinstance::HostHasPort(parsed->encoded_host_and_port())) {
    return core::Fail(fmt::format("AbilityFramework endpoint 必须包含端口: {}", value));
  }
  return HTTPEndpoint{std::string(parsed->scheme()), std::string(parsed->encoded_host()), std::string(parsed->port())};
}

// Truncates target and writes it in place, unlike AtomicWrite, so a failed copy can leave part of
// the file. RenderInto uses it in a directory it has just found empty.
core::Status CopyFile(const std::string& source, const std::string& target, unsigned mode) {
  using render_detail::SysError;
  // The source is opened first, so a missing one leaves no folder or empty target behind.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::Fail(SysError("open", source, errno));
  const std::filesystem::path target_path(target);
  if (target_path.has_parent_path()) {
    if (auto s = render_detail::MakeFolder(target_path.parent_path().string()); !s) {
      ::close(in);
      return s;
    }
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return core::Fail(SysError("open", target, err));
  }
  // Holds the first failure instead of returning it, so that both descriptors are closed in one
  // place below.
  std::optional<core::Error> failure;
  // The mode given to open counts just for a new file and is narrowed by the umask; fchmod sets it
  // exactly.
  if (::fchmod(out, mode) != 0) failure = SysError("chmod", target, errno);
  char buf[65536];
  while (!failure) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = SysError("read", source, errno);
      break;
    }
    if (n == 0) break;
    // A write may be partial: of 65536 bytes read, 40000 may go out first, and the next write
    // starts at offset 40000 with 25536 left.
    for (ssize_t off = 0; off < n && !failure;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = SysError("write", target, errno);
      } else {
        off += w;
      }
    }
  }
  ::close(in);
  // Closing can report a write error that was held back until then, so its result counts, but a
  // failure from the copy itself takes precedence.
  const int closed = ::close(out);
  const int close_err = errno;
  if (failure) return core::Fail(*failure);
  if (closed != 0) return core::Fail(SysError("close", target, close_err));
  return core::Ok();
}

core::Status RenderTemplate(const std::string& source, const std::string& target, const RenderData& data) {
  auto text = core::ReadFile(source);
  if (!text) return core::Fail(text.error());
  // The template is named by its file name alone; the wrapped errors add the full path.
  auto parsed = texttemplate::Template::Parse(std::filesystem::path(source).filename().string(), *text);
  if (!parsed) return core::Fail(core::Error::Wrap("解析模板 " + source, parsed.error()));
  auto output = parsed->Execute(ToTemplateValue(data));
  if (!output) return core::Fail(core::Error::Wrap("render 模板 " + source, output.error()));
  const std::string& token = data.instance.body.talveron_server.access_token;
  // The mode follows the output, not the template: if the token appears in the text, the file
  // becomes private. The check for an empty token is needed because find matches an empty string
  // in any text, which would make every file private.
  const bool holds_token = !token.empty() && output->find(token) != std::string::npos;
  return AtomicWrite(target, *output, holds_token ? render_detail::kPrivateFileMode : render_detail::kFileMode);
}

core::Result<robotinstance::State> Render(const std::string& config_path, const std::string& output_directory,
                                          const core::Clock& clock) {
  return render_detail::RenderInto(config_path, output_directory, std::nullopt, clock);
}

// Renders the new configuration completely in scratch space before touching the instance, so a
// configuration that fails to load or render leaves the current files as they were. The directory
// must hold a readable state with a status that is not a supervised one.
core::Status RefreshRenderedConfiguration(const std::string& output_directory, const robotinstance::Config& config,
                                          const core::Clock& clock) {
  auto absolute = robotinstance::AbsolutePath(output_directory);
  if (!absolute) return core::Fail(absolute.error());
  const std::string dir = *absolute;
  // This first look refuses a running instance with its status in the message, before the lock is
  // tried.
  if (auto s = render_detail::RequireIdle(dir); !s) return s;
  auto lock = InstanceLock::Acquire(dir);
  if (!lock) return core::Fail(lock.error());
  // A run may have started and ended between the first look and the lock.
  if (auto s = render_detail::RequireIdle(dir); !s) return s;

  auto document = robotinstance::EncodeConfig(config);
  if (!document) return core::Fail(document.error());
  // Declared after the lock, so the scratch files are removed while the lock is still held.
  RefreshScratch scratch;
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (auto s = scratch.Create(parent.empty() ? "/" : parent, *document); !s) return s;
  // Reads the configuration back from the scratch document, so it passes the same loading and
  // bundle checks as a first render. The scratch folder is new and empty, as RenderInto requires.
  auto rendered = render_detail::RenderInto(scratch.Document(), scratch.Folder(), dir, clock);
  if (!rendered) return core::Fail(rendered.error());

  // The state file that the scratch render wrote is not carried over, so the instance keeps its
  // own state, and the pilot's data stays untouched.
  for (const char* file :
       {"instance.yaml", "robot-deployment.yaml", "ability-framework/config.yaml", "run/bundle.json"}) {
    if (auto s = render_detail::ReplaceWith(scratch.Folder() + "/" + file, dir + "/" + file); !s) return s;
  }
  const std::string registry = scratch.Folder() + "/model-registry.json";
  // F_OK asks whether the file exists. The registry is there just when the bundle names one.
  if (::access(registry.c_str(), F_OK) == 0) return render_detail::ReplaceWith(registry, dir + "/model-registry.json");
  const std::string old_registry = dir + "/model-registry.json";
  // The new bundle has no registry, so one left by an earlier render must go; if there was none,
  // ENOENT is the wanted outcome.
  if (::unlink(old_registry.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(render_detail::SysError("remove", old_registry, errno));
  }
  return core::Ok();
}

}  // namespace talveron::robotlauncher
