// The resource files of a skill: every regular file below the skill's
// "scripts", "references" and "assets" folders. Files elsewhere in the
// skill folder are not resources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skill/skill.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"

namespace talveron::skill {

// The resource roots, in the order they are listed.
inline constexpr std::string_view kStandardResourceRoots[] = {"scripts", "references", "assets"};

// A resource is read as text only up to this size (1 MiB).
inline constexpr int64_t kResourcePreviewLimit = 1 << 20;

// One resource file. Its JSON form is part of the HTTP API.
struct ResourceInfo {
  std::string path;        // relative to the skill folder, "/" between segments ("scripts/profile.py")
  std::string kind;        // the resource root it lies under
  std::string media_type;  // from the file name (ResourceMediaType)
  int64_t size = 0;        // bytes

  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

inline constexpr auto kResourceInfoFields = core::Fields<ResourceInfo>(
    "ResourceInfo", core::Field("path", &ResourceInfo::path), core::Field("kind", &ResourceInfo::kind),
    core::Field("media_type", &ResourceInfo::media_type), core::Field("size", &ResourceInfo::size));

// {"path":…,"kind":…,"media_type":…,"size":…}
core::Json ToJson(const ResourceInfo& info);

// A resource read as text.
struct Resource {
  ResourceInfo info;
  std::string content;
};

// Refusals of ReadResource, compared with core::Is. ErrResourceTooLarge and
// ErrResourceNotText carry the resource's ResourceInfo (err.As<ResourceInfo>()).
extern const core::Error ErrInvalidResourcePath;  // "技能资源路径非法"
extern const core::Error ErrResourceTooLarge;     // "技能资源超过预览上限"
extern const core::Error ErrResourceNotText;      // "技能资源不是文本文件"

// The skill's resource files sorted by path; empty without any. Folders
// below a root whose name begins with "." are skipped, files whose name
// does are listed; links are neither listed nor followed, and only regular
// files count. Errors: "读取技能资源目录 <root> 失败: <cause>",
// "扫描技能资源目录 <root> 失败: <cause>" (root being the root's name); no
// partial list.
core::Result<std::vector<ResourceInfo>> ListResources(const Skill& skill);

// Reads one resource as text. The requested path is trimmed, "\" count as
// "/", and it is cleaned ("scripts/../references/a.md" names
// references/a.md); info.path is that cleaned path. The file is read
// through one open descriptor (ReadResolvedResource). Fails with:
// - ErrInvalidResourcePath for a path that names no file below a resource
//   root (a root itself, SKILL.md, "../x", "/x", "docs/a.md", a NUL byte
//   anywhere), that leads out of the skill folder through a link, or that
//   is not a regular file;
// - the system's error for a missing file (IsResourceNotFound);
// - ErrResourceTooLarge above kResourcePreviewLimit bytes, ErrResourceNotText
//   for content that is not UTF-8, and the read error for a failed read,
//   each carrying the ResourceInfo;
// - "解析技能根目录失败: <cause>" when the skill folder cannot be resolved.
core::Result<Resource> ReadResource(const Skill& skill, std::string_view requested);

// True for the error ReadResource gives for a resource that does not exist.
bool IsResourceNotFound(const core::Error& err);

// The cleaned requested path and its kind (resource root), or
// ErrInvalidResourcePath.
struct ResourcePath {
  std::string path;
  std::string kind;
};
core::Result<ResourcePath> NormalizeResourcePath(std::string_view requested);

// The read step of ReadResource, for a target whose real path (every link
// resolved) was found inside base, the skill folder's real path. Opens
// target without following a link at its last step (a link there:
// ErrInvalidResourcePath), checks through the descriptor that it is a
// regular file whose real path still lies inside base (else
// ErrInvalidResourcePath), takes the size from the descriptor and reads at
// most kResourcePreviewLimit + 1 bytes (ErrResourceTooLarge when the size
// or the bytes read pass the limit).
core::Result<Resource> ReadResolvedResource(const std::string& base, const std::string& target,
                                            const ResourcePath& path);

// The media type of a file from its extension (the part of the name from
// its last "." after the last "/" or "\", lower-cased), looked up in a
// built-in table; "text/plain; charset=utf-8" for an extension the table
// does not know and for none.
std::string ResourceMediaType(std::string_view path);
// The same look-up without the default: nullopt for an extension the table
// does not know and for none.
std::optional<std::string> KnownMediaType(std::string_view path);

}  // namespace talveron::skill
