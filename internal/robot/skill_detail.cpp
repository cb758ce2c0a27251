/*
 * Answers queries about a stored skill package by opening its archive on each call and walking the
 * entry list. LoadSkillPackageDetail and ReadSkillPackageFile both start the same way: open the
 * archive, find its single SKILL.md, and take that entry's folder as the root for resource paths.
 * The first then parses the manifest and lists resources from entry metadata alone; the second
 * matches one cleaned path against the entry names. Text from either route passes through
 * ReadSkillZipText, which enforces the size limit and the UTF-8 check. No state is kept between
 * calls, and failures travel up as core::Result.
 */
#include "internal/robot/skill_detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/ports/platform/platform.h"
#include "internal/skill/resources.h"
#include "internal/skill/skill.h"
#include "internal/skillarchive/skill_zip.h"
#include "internal/store/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::robot {

const core::Error ErrSkillResourceInvalid = core::Error::New("robot skill resource path is invalid");
const core::Error ErrSkillResourceTooLarge = core::Error::New("robot skill resource is too large");
const core::Error ErrSkillResourceNotText = core::Error::New("robot skill resource is not UTF-8 text");
const core::Error ErrSkillVersionRequired =
    core::Error::New("Robot Skill 有多个已安装启用版本，请指定精确 skill_version");

namespace {

using skillarchive::ZipArchive;
using skillarchive::ZipEntry;
using skillarchive::ZipEntryKind;

constexpr std::string_view kPackageManifestName = "SKILL.md";

struct KindRow {
  std::string_view first_segment;
  std::string_view kind;
};
// Matched against the whole first segment with exact case. A file whose first segment has no row
// here is left out of the resource list but can still be read by path.
constexpr KindRow kKinds[] = {
    {"scripts", "scripts"}, {"references", "references"},     {"assets", "assets"},
    {"tests", "tests"},     {"requirements.lock", "runtime"},
};

bool IsZipFolder(const ZipEntry& entry) { return entry.kind == ZipEntryKind::kFolder; }

// Returns a view into the argument, so the entry name must outlive it. "skill/SKILL.md" gives
// "SKILL.md"; a name without a slash is returned whole.
std::string_view LastNameSegment(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

core::Result<ZipArchive> OpenPackage(const store::RobotSkillPackage& package) {
  auto archive = ZipArchive::Open(package.package_path);
  if (!archive) return core::Fail(core::Error::Wrap("打开 Robot Skill 发布包", archive.error()));
  return archive;
}

}  // namespace

core::Json ToJson(const SkillResource& resource) {
  core::Json out = core::Json::object();
  out["path"] = resource.path;
  out["kind"] = resource.kind;
  out["media_type"] = resource.media_type;
  out["size"] = resource.size;
  return out;
}

core::Json ToJson(const SkillPackageDetail& detail) {
  core::Json out = store::ToJson(detail.package);
  if (!detail.when_to_use.empty()) out["when_to_use"] = detail.when_to_use;
  out["body"] = detail.body;
  // The pointer may be null, so it is tested before the object behind it is.
  if (detail.extensions && !detail.extensions->empty()) out["extensions"] = *detail.extensions;
  core::Json resources = core::Json::array();
  for (const SkillResource& resource : detail.resources) resources.push_back(ToJson(resource));
  out["resources"] = std::move(resources);
  return out;
}

std::string RobotSkillResourceKind(std::string_view path) {
  // Without a slash, find gives npos and substr keeps the whole path, which is how the bare file
  // name "requirements.lock" reaches its row.
  const std::string_view first = path.substr(0, path.find('/'));
  for (const KindRow& row : kKinds) {
    if (row.first_segment == first) return std::string(row.kind);
  }
  return "";
}

std::string RobotSkillMediaType(std::string_view path) { return skill::KnownMediaType(path).value_or("text/plain"); }

core::Result<ZipEntry> RobotSkillManifestEntry(const ZipArchive& archive) {
  // Used after the loop, so it relies on Entries() referring to storage that outlives the
  // iteration. The caller gets a copy of the entry.
  const ZipEntry* found = nullptr;
  for (const ZipEntry& entry : archive.Entries()) {
    if (IsZipFolder(entry) || LastNameSegment(entry.name) != kPackageManifestName) continue;
    // The search goes on after the first hit because a second manifest would leave the skill
    // folder ambiguous.
    if (found != nullptr) return core::Fail("Robot Skill 发布包包含多个 SKILL.md");
    found = &entry;
  }
  if (found == nullptr) return core::Fail("Robot Skill 发布包缺少 SKILL.md");
  return *found;
}

std::string SkillFolderOf(std::string_view entry_name) {
  const size_t slash = entry_name.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the part that is cleaned, so the input is never empty here; cleaning then
  // drops it, turning "a/b/" into "a/b".
  return ports::platform::CleanPath(entry_name.substr(0, slash + 1));
}

core::Result<std::string> ReadSkillZipText(ZipArchive& archive, const ZipEntry& entry) {
  // Refuses by the recorded size before any data is read. That number is only what the archive
  // claims, so the bytes are counted again below.
  if (entry.size > kSkillPreviewLimit) return core::Fail(ErrSkillResourceTooLarge);
  auto reader = archive.OpenEntry(entry);
  if (!reader) return core::Fail(reader.error());
  std::string content;
  // One byte more than allowed tells a full file from an oversized one: 1,048,576 bytes leave the
  // last byte unused, while anything longer fills all 1,048,577 and is refused after the loop.
  const size_t limit = kSkillPreviewLimit + 1;
  content.resize(limit);
  size_t read = 0;
  // A read may deliver less than asked for, so reading goes on until the buffer is full or a read
  // returns 0.
  while (read < limit) {
    auto n = reader->Read(content.data() + read, limit - read);
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    read += *n;
  }
  // A read that reached the end has checked the entry's checksum; closing
  // has nothing left to report.
  (void)reader->Close();
  content.resize(read);
  if (static_cast<int64_t>(read) > kSkillPreviewLimit) return core::Fail(ErrSkillResourceTooLarge);
  if (!core::IsValidUTF8(content)) return core::Fail(ErrSkillResourceNotText);
  return content;
}

std::vector<SkillResource> ListSkillResources(const std::vector<ZipEntry>& entries, std::string_view skill_folder) {
  // The trailing slash keeps a sibling such as "skill2/scripts/a.py" out of the folder "skill". At
  // the top level the prefix is empty and each name is already relative.
  const std::string prefix = skill_folder == "." ? "" : std::string(skill_folder) + "/";
  std::vector<SkillResource> out;
  for (const ZipEntry& entry : entries) {
    if (IsZipFolder(entry) || entry.kind == ZipEntryKind::kLink) continue;
    if (!prefix.empty() && !entry.name.starts_with(prefix)) continue;
    const std::string relative = entry.name.substr(prefix.size());
    if (relative.empty() || relative == kPackageManifestName) continue;
    std::string kind = RobotSkillResourceKind(relative);
    if (kind.empty()) continue;
    out.push_back({relative, std::move(kind), RobotSkillMediaType(relative), entry.size});
  }
  // Sorting makes the result independent of the order of entries in the archive. The comparison is
  // bytewise, so upper case comes before lower case.
  std::sort(out.begin(), out.end(), [](const SkillResource& a, const SkillResource& b) { return a.path < b.path; });
  return out;
}

core::Result<SkillPackageDetail> LoadSkillPackageDetail(const store::RobotSkillPackage& package) {
  auto archive = OpenPackage(package);
  if (!archive) return core::Fail(archive.error());
  auto manifest = RobotSkillManifestEntry(*archive);
  if (!manifest) return core::Fail(manifest.error());
  auto text = ReadSkillZipText(*archive, *manifest);
  if (!text) return core::Fail(text.error());
  auto parsed = skill::Parse(*text, ".");
  if (!parsed) return core::Fail(core::Error::Wrap("解析发布包 SKILL.md", parsed.error()));

  SkillPackageDetail detail;
  detail.package = package;
  detail.when_to_use = std::move(parsed->when_to_use);
  detail.body = std::move(parsed->body);
  detail.extensions = std::move(parsed->extensions);
  detail.resources = ListSkillResources(archive->Entries(), SkillFolderOf(manifest->name));
  return detail;
}

core::Result<std::string> CleanSkillResourcePath(std::string_view requested) {
  std::string cleaned = ports::platform::CleanPath(core::TrimUnicodeSpace(requested));
  // Cleaning comes first, so inner ".." segments are already resolved: "scripts/../../x" arrives
  // here as "../x". Blank input arrives as ".".
  if (cleaned == "." || cleaned.starts_with("../") || cleaned.starts_with('/')) {
    return core::Fail(ErrSkillResourceInvalid);
  }
  return cleaned;
}

core::Result<SkillResourceContent> ReadSkillPackageFile(const store::RobotSkillPackage& package,
                                                        std::string_view requested) {
  auto path = CleanSkillResourcePath(requested);
  if (!path) return core::Fail(path.error());
  auto archive = OpenPackage(package);
  if (!archive) return core::Fail(archive.error());
  // Needed even when another file is requested, since the manifest's position defines what the
  // path is relative to.
  auto manifest = RobotSkillManifestEntry(*archive);
  if (!manifest) return core::Fail(manifest.error());
  const std::string folder = SkillFolderOf(manifest->name);
  // Entry names count from the archive's top. With the manifest at "skill/SKILL.md", a request for
  // "docs/guide.md" looks for "skill/docs/guide.md".
  const std::string wanted = folder == "." ? *path : ports::platform::CleanPath(folder + "/" + *path);

  for (const ZipEntry& entry : archive->Entries()) {
    if (entry.name != wanted || IsZipFolder(entry)) continue;
    auto content = ReadSkillZipText(*archive, entry);
    if (!content) return core::Fail(content.error());
    SkillResourceContent out;
    // The path stays relative to the skill folder, the kind may be empty, and the size is the
    // recorded one, not the length of the content.
    out.resource = {*path, RobotSkillResourceKind(*path), RobotSkillMediaType(*path), entry.size};
    out.content = std::move(*content);
    return out;
  }
  return core::Fail(store::ErrNotFound);
}

}  // namespace talveron::robot
