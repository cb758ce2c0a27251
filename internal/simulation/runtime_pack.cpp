/*
 * Turns a pack folder into a checked RuntimePackManifest. LoadRuntimePack drives the work: it
 * reads the YAML, decodes it through PackDecoder, runs Validate on the record alone, compares the
 * listed files with their digests and finally inspects the smoke request's JSON. The order
 * matters, since Validate settles the form of paths and digests before a listed file is opened.
 * File access goes through OpenRuntimePackFile, which walks a path one step at a time from the
 * root's descriptor. Failures travel back as results, and the first one ends the load.
 */
#include "internal/simulation/runtime_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/simulation/install_rules.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/profile_yaml.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/paths.h"
#include "pkg/core/sha256.h"
#include "pkg/core/text.h"
#include "pkg/yamlstrict/document.h"

namespace talveron::simulation {

namespace {

// A description is a few kilobytes; anything this large is not one.
constexpr size_t kMaxPackManifestBytes = 1024 * 1024;

using yamlstrict::Node;

// Reads the tree into the record, stopping at the first problem.
class PackDecoder : public RuntimeProfileDecoder {
 public:
  // A key that is absent leaves its field at the default, 0 or empty, so decoding succeeds and
  // Validate is left to refuse the gap. The path handed to each reader says where in the document
  // a problem lies.
  void Manifest(const Node& n, RuntimePackManifest& out) {
    Map(n, "", [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "schema_version") return Int(v, path, out.schema_version);
      if (key == "pack_id") return Text(v, path, out.pack_id);
      if (key == "pack_version") return Text(v, path, out.pack_version);
      if (key == "profile") return Profile(v, path, out.profile);
      if (key == "runner") return Text(v, path, out.runner);
      if (key == "python_version") return Text(v, path, out.python_version);
      if (key == "endpoint") return Text(v, path, out.endpoint);
      if (key == "hardware_requirements") return TextMap(v, path, out.hardware_requirements);
      if (key == "requirements_lock") return File(v, path, out.requirements_lock);
      if (key == "wheels") return FileList(v, path, out.wheels);
      if (key == "wheelhouse") return FileList(v, path, out.wheelhouse);
      if (key == "scene_catalog") return File(v, path, out.scene_catalog);
      if (key == "scene_resources") return FileList(v, path, out.scene_resources);
      if (key == "licenses") return FileList(v, path, out.licenses);
      if (key == "verification_files") return FileList(v, path, out.verification_files);
      if (key == "smoke_scene_key") return Text(v, path, out.smoke_scene_key);
      if (key == "smoke_request") return File(v, path, out.smoke_request);
      if (key == "content_requirements") return Requirements(v, path, out.content_requirements);
      // Ends the chain with an error, so that a misspelt key such as wheel_house is refused here
      // and not mistaken for an absent list.
      return Unknown(v, path);
    });
  }

 private:
  void File(const Node& n, const std::string& prefix, RuntimePackFile& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "path") return Text(v, path, out.path);
      if (key == "sha256") return Text(v, path, out.sha256);
      return Unknown(v, path);
    });
  }

  void FileList(const Node& n, const std::string& path, std::vector<RuntimePackFile>& out) {
    out.clear();
    Sequence(n, path, [&](const Node& item, const std::string& item_path) {
      RuntimePackFile file;
      File(item, item_path, file);
      out.push_back(std::move(file));
    });
  }

  void Requirements(const Node& n, const std::string& prefix, std::map<std::string, RuntimeContentRequirement>& out) {
    out.clear();
    // The outer keys are data, not field names, so they are accepted as they come; Validate looks
    // them up later. The inner keys are a fixed set.
    Map(n, prefix, [&](const std::string& content_key, const Node& v, const std::string& path) {
      RuntimeContentRequirement requirement;
      Map(v, path, [&](const std::string& key, const Node& field, const std::string& field_path) {
        if (key == "required") return Bool(field, field_path, requirement.required);
        if (key == "revision") return Text(field, field_path, requirement.revision);
        if (key == "license_confirmation") return Text(field, field_path, requirement.license_confirmation);
        return Unknown(field, field_path);
      });
      // Stored even when no field was given; Validate refuses an entry that demands nothing.
      out[content_key] = std::move(requirement);
    });
  }
};

bool IsBlank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }

// FullMatch covers the whole text, so 63 digits, 65 digits or an upper-case letter fail. Lower
// case matters because VerifyRuntimePackFile compares digests as plain strings.
bool IsSha256Hex(std::string_view s) {
  static const re2::RE2 pattern("[0-9a-f]{64}");
  return re2::RE2::FullMatch(s, pattern);
}

// An abbreviated commit such as abc123 fails: the match needs all 40 digits.
bool IsFullCommit(std::string_view s) {
  static const re2::RE2 pattern("[0-9a-f]{40}");
  return re2::RE2::FullMatch(s, pattern);
}

std::string NotRegular(std::string_view path) { return fmt::format("Runtime Pack 文件 {} 必须是普通文件", path); }

// The error code is a parameter because one caller passes ENOTDIR, found by looking at the file
// type and not left in errno by a failed call.
core::Error Missing(std::string_view path, const std::string& full, int err) {
  return core::Error::Wrap(fmt::format("Runtime Pack 缺少 {}", path),
                           core::Error::New(fmt::format("open {}: {}", full, core::ErrnoText(err))));
}

// Everything read from fd up to its end.
core::Result<std::string> ReadWhole(int fd, const std::string& name) {
  std::string out;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before it delivered bytes, so reading again loses nothing.
      if (errno == EINTR) continue;
      // Saved first, because building the message may itself change errno.
      int err = errno;
      return core::Fail(fmt::format("read {}: {}", name, core::ErrnoText(err)));
    }
    // Zero means end of file. A short read does not, which is why the loop goes on until it sees
    // zero.
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::string JoinPack(std::string_view root, std::string_view path) {
  std::string out(root);
  // A root of "/" already ends in the separator and gets no second one: "/" and "a" give "/a",
  // "/p" and "a" give "/p/a".
  if (!out.ends_with('/')) out += '/';
  out += path;
  return out;
}

}  // namespace

// Validate and LoadRuntimePack both walk this list. A new file field must be added here too, or
// its path and digest go unchecked. The order also decides which of several bad files is reported.
std::vector<RuntimePackFile> RuntimePackManifest::Files() const {
  std::vector<RuntimePackFile> out = {requirements_lock, scene_catalog, smoke_request};
  for (const auto* list : {&wheels, &wheelhouse, &scene_resources, &licenses, &verification_files}) {
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

core::Status RuntimePackManifest::Validate() const {
  // A description without the key arrives here with 0 and fails like one with the wrong number.
  if (schema_version != 1) return core::Fail(fmt::format("runtime pack schema_version 必须为 {}", 1));
  if (!IsIdentifier(pack_id) || !IsPackVersion(pack_version)) return core::Fail("pack_id 或 pack_version 无效");
  if (profile.runtime_profile_id.empty() || profile.engine.empty() || profile.loader.empty() ||
      python_version.empty()) {
    return core::Fail("profile、engine、loader 和 python_version 不能为空");
  }
  // Only success counts: the returned executable is dropped, and the fixed folder merely fills the
  // parameter. An unsupported runner fails with the lookup's own message.
  if (auto executable = RuntimeRunnerExecutable("/runtime-env", runner); !executable) {
    return core::Fail(executable.error());
  }
  for (const auto& [key, value] : hardware_requirements) {
    if (IsBlank(key) || IsBlank(value)) return core::Fail("hardware_requirements 不能包含空键或空值");
  }
  // Blanks around the URL are ignored for this check only; the field keeps its text.
  if (!IsLoopbackHTTP(core::TrimUnicodeSpace(endpoint))) {
    return core::Fail("Pack endpoint 必须是带端口的 loopback http URL");
  }
  // An empty list counts as missing even if the files lie in the folder. scene_resources is not
  // tested, so a pack without any gets past this point.
  if (wheels.empty() || wheelhouse.empty() || licenses.empty() || verification_files.empty() ||
      requirements_lock.path.empty() || scene_catalog.path.empty() || smoke_request.path.empty() ||
      smoke_scene_key.empty()) {
    return core::Fail("Pack 必须包含 wheels、wheelhouse、依赖锁、场景目录、许可证和 smoke_scene_key");
  }
  // Shared by the single files and the lists, so a licence listed again under verification_files
  // is a duplicate. Names are compared byte by byte: licenses/LICENSE and licenses/license are two
  // files. The path check comes first, so two spellings of one path, such as a/b and a//b, cannot
  // both get here.
  std::set<std::string> seen;
  for (const auto& file : Files()) {
    if (auto s = ValidateRuntimePackRelativePath(file.path); !s) return s;
    if (!IsSha256Hex(file.sha256)) return core::Fail(fmt::format("Runtime Pack 文件 {} 的 sha256 无效", file.path));
    if (!seen.insert(file.path).second) return core::Fail(fmt::format("Runtime Pack 文件重复: {}", file.path));
  }
  for (const auto& [key, requirement] : content_requirements) {
    if (auto name = RuntimeContentEnvironmentName(key); !name) return core::Fail(name.error());
    // With required false and both texts empty the entry would ask for nothing. One constraint is
    // enough, for example a licence alone.
    if (!requirement.required && requirement.revision.empty() && requirement.license_confirmation.empty()) {
      return core::Fail(fmt::format("Runtime content requirement {} 没有约束", key));
    }
    if (!requirement.revision.empty() && !IsFullCommit(requirement.revision)) {
      return core::Fail(fmt::format("Runtime content requirement {} 的 revision 必须是完整 Git commit", key));
    }
  }
  return core::Ok();
}

core::Status ValidateRuntimePackRelativePath(std::string_view path) {
  // A backslash is a separator written the wrong way, never part of a name.
  std::string trimmed(core::TrimUnicodeSpace(path));
  std::replace(trimmed.begin(), trimmed.end(), '\\', '/');
  const std::string clean = core::CleanPath(trimmed);
  // The last comparison is with the path as given, so whatever trimming, the backslash swap or
  // cleaning altered is refused: "wheels//a.whl" cleans to "wheels/a.whl" and differs. The tests
  // before it catch texts that cleaning leaves alone, such as "../x" or "/a".
  const bool refused = trimmed.empty() || clean == "." || clean == ".." || clean.starts_with("../") ||
                       clean.starts_with('/') || clean.find(':') != std::string::npos || clean != path;
  if (refused) return core::Fail(fmt::format("Runtime Pack 路径必须是规范相对路径: {}", core::Quote(path)));
  return core::Ok();
}

core::Result<core::UniqueFd> OpenRuntimePackFile(std::string_view root, std::string_view path) {
  // Must come before the walk: it rules out "..", which would otherwise lead a step back out of
  // the root.
  if (auto s = ValidateRuntimePackRelativePath(path); !s) return core::Fail(s.error());
  const std::string full = JoinPack(root, path);
  // Without O_NOFOLLOW the root itself may be reached through a link; the ban begins below it.
  // O_PATH gives a descriptor that serves openat and fstat but cannot read.
  core::UniqueFd dir(::open(std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return core::Fail(Missing(path, full, errno));

  // Each step is opened without following a link and then looked at through
  // the descriptor, so what is checked is what is used.
  std::vector<std::string> steps;
  // Cuts at each slash: for "licenses/LICENSE" the slash is at 8, giving "licenses", and the next
  // search starts at 9, giving "LICENSE".
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    steps.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  struct stat st{};
  for (size_t i = 0; i < steps.size(); ++i) {
    core::UniqueFd step(::openat(dir.Get(), steps[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!step.Valid()) return core::Fail(Missing(path, full, errno));
    if (::fstat(step.Get(), &st) != 0) return core::Fail(Missing(path, full, errno));
    // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself, so it has to be
    // recognised by its type.
    if (S_ISLNK(st.st_mode)) return core::Fail(NotRegular(path));
    const bool last = i + 1 == steps.size();
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return core::Fail(Missing(path, full, ENOTDIR));
      // The next name is looked up in the folder just checked. The last step is not moved here, so
      // after the loop dir is still the file's parent.
      dir = std::move(step);
      continue;
    }
    if (!S_ISREG(st.st_mode)) return core::Fail(NotRegular(path));
  }
  // The file is opened for reading only now that it is known to be a
  // regular file (a pipe or a device is never opened); a link or something
  // else put in its place meanwhile is refused as well.
  core::UniqueFd file(
      ::openat(dir.Get(), steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.Valid()) {
    int err = errno;
    // O_NOFOLLOW without O_PATH reports a link as ELOOP, which gets the same message as a link
    // found during the walk.
    if (err == ELOOP) return core::Fail(NotRegular(path));
    return core::Fail(fmt::format("open {}: {}", full, core::ErrnoText(err)));
  }
  if (::fstat(file.Get(), &st) != 0) {
    int err = errno;
    return core::Fail(fmt::format("stat {}: {}", full, core::ErrnoText(err)));
  }
  // Repeats the type check on the descriptor that is handed out, since the one examined in the
  // walk came from an earlier lookup of the name.
  if (!S_ISREG(st.st_mode)) return core::Fail(NotRegular(path));
  return file;
}

core::Status VerifyRuntimePackFile(std::string_view root, std::string_view path, std::string_view sha256) {
  auto file = OpenRuntimePackFile(root, path);
  if (!file) return core::Fail(file.error());
  // Hashes through the opened descriptor, so the path is not looked up a second time after the
  // checks.
  auto digest = core::Sha256HexOfFd(file->Get(), JoinPack(root, path));
  if (!digest) return core::Fail(digest.error());
  if (*digest != sha256) return core::Fail(fmt::format("Runtime Pack 文件 {} 摘要不匹配", path));
  return core::Ok();
}

core::Result<RuntimePackManifest> DecodeRuntimePackYAML(std::string_view data) {
  auto root = yamlstrict::ParseFirstDocument(data, kMaxPackManifestBytes);
  if (!root) return core::Fail(root.error());
  if ((*root)->kind == Node::Kind::kNull) return core::Fail("文档为空");
  RuntimePackManifest out;
  PackDecoder decoder;
  decoder.Manifest(**root, out);
  // The decoder records a problem instead of returning it, so out may be half filled until this
  // test; it is handed out only when no error was recorded.
  if (decoder.error) return core::Fail(*decoder.error);
  return out;
}

core::Result<RuntimePackManifest> LoadRuntimePack(std::string_view root_arg) {
  const std::string_view trimmed = core::TrimUnicodeSpace(root_arg);
  std::error_code ec;
  // A relative root is resolved against the current directory. CleanPath below then drops a
  // trailing slash, so "  /p/  " becomes "/p".
  std::filesystem::path absolute = trimmed.empty() ? std::filesystem::path() : std::filesystem::absolute(trimmed, ec);
  if (trimmed.empty() || ec || absolute.empty()) return core::Fail("Runtime Pack 根目录无效");
  const std::string root = core::CleanPath(absolute.string());

  auto data = yamlstrict::ReadDocumentFile(JoinPack(root, kRuntimePackManifestName), kMaxPackManifestBytes);
  if (!data) return core::Fail(core::Error::Wrap("读取 runtime-pack.yaml 失败", data.error()));
  auto manifest = DecodeRuntimePackYAML(*data);
  if (!manifest) return core::Fail(core::Error::Wrap("解析 runtime-pack.yaml 失败", manifest.error()));
  if (auto s = manifest->Validate(); !s) return core::Fail(s.error());
  // Runs after Validate, so a malformed digest is reported before a listed file is read.
  for (const auto& file : manifest->Files()) {
    if (auto s = VerifyRuntimePackFile(root, file.path, file.sha256); !s) return core::Fail(s.error());
  }

  auto smoke_file = OpenRuntimePackFile(root, manifest->smoke_request.path);
  if (!smoke_file) return core::Fail(smoke_file.error());
  auto smoke = ReadWhole(smoke_file->Get(), JoinPack(root, manifest->smoke_request.path));
  if (!smoke) return core::Fail(smoke.error());
  auto request = core::Parse(*smoke);
  // Text that is not JSON, an array and {} share one message. The test for a parsed value has to
  // come first, as the others look into it.
  if (!request || !request->is_object() || request->empty()) {
    return core::Fail("Runtime Pack smoke_request 必须是非空 JSON 对象");
  }
  auto id = request->find("request_id");
  // The type is tested before get_ref, which throws when the value is not a string.
  if (id == request->end() || !id->is_string() || IsBlank(id->get_ref<const std::string&>())) {
    return core::Fail("Runtime Pack smoke_request 缺少 request_id");
  }
  return std::move(*manifest);
}

}  // namespace talveron::simulation
