/*
 * Turns skill names and versions into folder names, lists storage folders, and converts activation
 * references between version text and JSON. Nothing is kept between calls, and failures come back
 * as results. The reference encoder only builds the text; putting it on disk is up to the caller.
 */
#include "internal/pilot/skills/storage.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/pilot/safepath/segment.h"
#include "internal/pilot/skills/catalog.h"
#include "internal/pilot/skills/definition.h"
#include "internal/ports/platform/platform.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::pilot::skills {

namespace {

// The dot names are looked for in the raw text and the reference rule is applied to the converted
// name, so both forms must pass.
bool UsableSegment(std::string_view text, const std::string& safe) {
  return text != "." && text != ".." && ValidSkillReferenceSegment(safe);
}

}  // namespace

core::Result<SkillSegments> SkillPathSegments(std::string_view name, std::string_view version) {
  SkillSegments out{safepath::SafePilotSegment(name), safepath::SafePilotSegment(version)};
  if (!UsableSegment(name, out.name) || !UsableSegment(version, out.version)) {
    return core::Fail(
        core::Error::WrapText(fmt::format("{}: name {} or version {} cannot name a folder", ErrSkillInvalid.Message(),
                                          core::Quote(name), core::Quote(version)),
                              ErrSkillInvalid));
  }
  return out;
}

core::Result<std::vector<std::string>> ReadDirNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return core::Fail(ports::platform::SysError(fmt::format("open {}", folder), errno));
  std::vector<std::string> names;
  // readdir returns null at the end and on an error alike; only errno tells them apart, so it is
  // cleared before every call.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved first because closedir may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return core::Fail(ports::platform::SysError(fmt::format("read {}", folder), err));
  // Byte order is not version order: "10" sorts before "9".
  std::sort(names.begin(), names.end());
  return names;
}

core::Result<std::string> ReadSkillReference(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data) return core::Fail(data.error());
  auto value = core::ParseFirstValue(*data);
  if (!value) return core::Fail(core::Error::Wrap(fmt::format("decode skill reference {}", path), value.error()));
  // Valid JSON of another type is refused too: 12 fails, "12" in quotes passes.
  if (!value->is_string()) return core::Fail(fmt::format("decode skill reference {}: not a JSON string", path));
  return value->get<std::string>();
}

std::string EncodeSkillReference(std::string_view version) { return core::Marshal(core::Json(std::string(version))); }

}  // namespace talveron::pilot::skills
