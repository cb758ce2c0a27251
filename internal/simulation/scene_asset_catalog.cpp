/*
 * Reads, checks, copies and writes the catalog of assets that scenes may place, and holds the
 * built-in catalog. Constant field tables describe each record once and serve both ToJson and
 * FromJson, so written and accepted keys stay the same. A file passes through size limit, strict
 * decoding, a check for trailing text, ValidateSceneAssetCatalog and finally a copy through JSON.
 * Decoding stops with an error, while validation gathers its problems into one message.
 * ConfiguredSceneAssetCatalog chooses between the file and the built-in catalog, and only the file
 * is validated on that path.
 */
#include "internal/simulation/scene_asset_catalog.h"

#include <algorithm>
#include <regex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/simulation/manifest.h"
#include "pkg/core/env.h"
#include "pkg/core/fields.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/raw_json.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {
namespace scene_asset_catalog_detail {

using core::Field;
using core::Json;

// Shared by the FromJson functions below and by ReadStrictAsset, so one change here alters how
// strictly the whole catalog is read. A misspelled key is an error, but a key that differs only in
// case is accepted.
core::JsonFields::Options StrictOptions() {
  core::JsonFields::Options options;
  options.refuse_unknown_keys = true;
  options.match_keys_ignoring_case = true;
  return options;
}

Json WriteTriple(const std::array<double, 3>& values) { return Json::array({values[0], values[1], values[2]}); }
// Three numbers: a longer list is cut, a shorter one filled with zeros.
core::Status ReadTriple(const Json& value, std::array<double, 3>& out) {
  if (!value.is_array()) return core::Fail("expected a list of numbers");
  std::array<double, 3> result{};
  // Runs over the whole list, not just the first three items, so that a non-number further back is
  // still refused. A null counts as zero: [1, null, 3, 4] gives {1, 0, 3}, while [1, 2, 3, "x"]
  // fails.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_null()) continue;
    if (!value[i].is_number()) return core::Fail("expected a list of numbers");
    if (i < 3) result[i] = value[i].get<double>();
  }
  // Assigned only after the whole list has been accepted; on failure the caller's value is
  // untouched.
  out = result;
  return core::Ok();
}

Json WriteBindings(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}
core::Status ReadBindings(const Json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return core::Fail("expected an object of strings");
  std::map<std::string, std::string> map;
  for (const auto& [k, v] : value.items()) {
    if (v.is_null()) {
      // The bare index expression creates the key with an empty string, so a null binding is kept
      // as "" rather than dropped.
      map[k];
      continue;
    }
    if (!v.is_string()) return core::Fail("expected an object of strings");
    map[k] = v.get<std::string>();
  }
  // Replaces the old bindings as a whole, and only on success; entries from before are not merged.
  out = std::move(map);
  return core::Ok();
}

// The asset inside a catalog entry is read as strictly as the rest.
core::Status ReadStrictAsset(const Json& value, SceneAsset& out) {
  core::JsonFields f(value, "SceneAsset", StrictOptions());
  f.Text("id", out.id).Text("asset_key", out.asset_key).Text("kind", out.kind);
  f.Object("metadata", out.metadata);
  return f.Done();
}

// Gives the overloaded ToJson one distinct name, which can be handed to JsonHooks in the entry's
// table.
Json WriteAsset(const SceneAsset& asset) { return ToJson(asset); }

// The size goes through the triple hooks, so the list rules of ReadTriple (cut, fill, null as
// zero) apply to it as they do to local_bounds.
constexpr auto kSceneAssetPreviewFields = core::Fields<SceneAssetPreview>(
    "SceneAssetPreview", Field("shape", &SceneAssetPreview::shape),
    Field("size", &SceneAssetPreview::size).JsonHooks(WriteTriple, ReadTriple),
    Field("color", &SceneAssetPreview::color), Field("placeholder", &SceneAssetPreview::placeholder));

constexpr auto kVisualAssetContentFields =
    core::Fields<VisualAssetContent>("VisualAssetContent", Field("content_url", &VisualAssetContent::content_url),
                                     Field("format", &VisualAssetContent::format));

constexpr auto kVisualAssetDescriptorFields = core::Fields<VisualAssetDescriptor>(
    "VisualAssetDescriptor", Field("visual_id", &VisualAssetDescriptor::visual_id),
    Field("version", &VisualAssetDescriptor::version),
    Field("editor_visual", &VisualAssetDescriptor::editor_visual).OmitEmpty(),
    Field("map_visual", &VisualAssetDescriptor::map_visual).OmitEmpty(),
    Field("fallback_geometry", &VisualAssetDescriptor::fallback_geometry),
    Field("local_bounds", &VisualAssetDescriptor::local_bounds).JsonHooks(WriteTriple, ReadTriple),
    Field("placement_anchor", &VisualAssetDescriptor::placement_anchor),
    Field("runtime_bindings", &VisualAssetDescriptor::runtime_bindings)
        .JsonHooks(WriteBindings, ReadBindings)
        .OmitEmpty());

// The asset is read by ReadStrictAsset instead of the general reader of SceneAsset, which keeps
// unknown keys refused at this level too. A field added to an entry must be added to this table,
// or it is lost when LoadSceneAssetCatalog returns its copy made through JSON.
constexpr auto kSceneAssetCatalogEntryFields = core::Fields<SceneAssetCatalogEntry>(
    "SceneAssetCatalogEntry", Field("catalog_id", &SceneAssetCatalogEntry::catalog_id),
    Field("label", &SceneAssetCatalogEntry::label), Field("node_kind", &SceneAssetCatalogEntry::node_kind),
    Field("tags", &SceneAssetCatalogEntry::tags).OmitEmpty(),
    Field("asset", &SceneAssetCatalogEntry::asset).JsonHooks(WriteAsset, ReadStrictAsset),
    Field("preview", &SceneAssetCatalogEntry::preview), Field("visual", &SceneAssetCatalogEntry::visual).OmitEmpty(),
    Field("default_properties", &SceneAssetCatalogEntry::default_properties).Object(),
    Field("source", &SceneAssetCatalogEntry::source), Field("license", &SceneAssetCatalogEntry::license),
    Field("distribution_status", &SceneAssetCatalogEntry::distribution_status));

constexpr auto kSceneAssetCatalogFields = core::Fields<SceneAssetCatalog>(
    "SceneAssetCatalog", Field("schema_version", &SceneAssetCatalog::schema_version),
    Field("catalog_version", &SceneAssetCatalog::catalog_version), Field("entries", &SceneAssetCatalog::entries));

bool Blank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }

bool FullMatch(std::string_view text, const std::regex& pattern) {
  // regex_match must consume the whole text, so a valid prefix is not enough. It has no overload
  // for string_view, hence the iterators.
  return std::regex_match(text.begin(), text.end(), pattern);
}

// Collects the problems of one entry without stopping at the first, each prefixed with f, such as
// "entries[2]". The two sets carry the ids of the entries already seen and are extended here, so
// the caller must pass the same sets for all entries of a catalog.
std::vector<std::string> EntryProblems(const SceneAssetCatalogEntry& entry, const std::string& f,
                                       std::set<std::string>& catalog_ids, std::set<std::string>& asset_ids) {
  std::vector<std::string> problems;
  if (!MatchesAssetCatalogID(entry.catalog_id)) {
    problems.push_back(f + ".catalog_id 必须是稳定的小写标识");
  } else if (!catalog_ids.insert(entry.catalog_id).second) {
    problems.push_back(f + ".catalog_id 重复: " + entry.catalog_id);
  }
  if (Blank(entry.label)) problems.push_back(f + ".label 不能为空");
  if (entry.node_kind != "robot" && entry.node_kind != "object") {
    problems.push_back(f + ".node_kind 必须是 robot 或 object");
  }
  for (const auto& tag : entry.tags) {
    // One message for each bad tag; the text does not name the tag, so two bad tags give two equal
    // messages.
    if (!MatchesAssetCatalogID(tag)) problems.push_back(f + ".tags 必须是稳定的小写标识");
  }
  if (entry.asset.id.empty()) {
    problems.push_back(f + ".asset.id 不能为空");
  } else if (!asset_ids.insert(entry.asset.id).second) {
    problems.push_back(f + ".asset.id 重复: " + entry.asset.id);
  }
  // Compares the two fields with each other, not with the allowed kinds; an unsupported kind given
  // in both places is reported just once, by the node_kind check above.
  if (entry.asset.kind != entry.node_kind) problems.push_back(f + ".asset.kind 必须与 node_kind 一致");
  if (auto s = ValidateAssetCatalogKey(entry.asset.asset_key); !s) {
    problems.push_back(f + ".asset.asset_key " + s.error().Message());
  }
  // Metadata is free-form JSON and may not be an object, so it is tested before the lookup. The
  // pointer stays null if there is no object or no "model" key, which lets missing, non-string and
  // blank models share one message.
  const Json* model = nullptr;
  if (entry.asset.metadata.is_object()) {
    auto it = entry.asset.metadata.find("model");
    if (it != entry.asset.metadata.end()) model = &*it;
  }
  // The order of the tests matters: get_ref may run only once the value is known to exist and to
  // be a string.
  if (model == nullptr || !model->is_string() || Blank(model->get_ref<const std::string&>())) {
    problems.push_back(f + ".asset.metadata.model 必须是非空字符串");
  }
  for (auto& p : ValidateCatalogPreview(f, entry.preview)) problems.push_back(std::move(p));
  for (auto& p : ValidateCatalogVisual(f, entry.visual)) problems.push_back(std::move(p));
  if (Blank(entry.source)) problems.push_back(f + ".source 不能为空，未知来源请明确写 unknown");
  if (Blank(entry.license)) problems.push_back(f + ".license 不能为空，未确认请明确写 pending");
  const auto& status = entry.distribution_status;
  if (status != "redistributable" && status != "internal-only" && status != "pending") {
    problems.push_back(f + ".distribution_status 必须是 redistributable、internal-only 或 pending");
  }
  // An asset may be marked as redistributable only with a settled license. The words "pending" and
  // "unknown" pass the blank check above, since they are the explicit way to say that the license
  // is open, but they rule out this status.
  if (status == "redistributable" && (entry.license == "pending" || entry.license == "unknown")) {
    problems.push_back(f + ".license 未确认时不能标记为 redistributable");
  }
  return problems;
}

// Fills the parts that the built-in entries share: a box-shaped preview, no visual, and open
// provenance. The placeholder flag is true because ValidateCatalogPreview demands it, and the
// "pending" license is compatible with "internal-only" but would be refused with
// "redistributable".
SceneAssetCatalogEntry BuiltinEntry(std::string catalog_id, std::string label, std::string node_kind,
                                    std::vector<std::string> tags, SceneAsset asset, std::array<double, 3> size,
                                    std::string color, Json defaults) {
  SceneAssetCatalogEntry entry;
  entry.catalog_id = std::move(catalog_id);
  entry.label = std::move(label);
  entry.node_kind = std::move(node_kind);
  entry.tags = std::move(tags);
  entry.asset = std::move(asset);
  entry.preview = SceneAssetPreview{"box", size, std::move(color), true};
  entry.default_properties = std::move(defaults);
  entry.source = "unknown";
  entry.license = "pending";
  entry.distribution_status = "internal-only";
  return entry;
}

}  // namespace scene_asset_catalog_detail
}  // namespace

core::Json ToJson(const SceneAssetPreview& rec) {
  return scene_asset_catalog_detail::kSceneAssetPreviewFields.ToJson(rec);
}
core::Json ToJson(const VisualAssetContent& rec) {
  return scene_asset_catalog_detail::kVisualAssetContentFields.ToJson(rec);
}
core::Json ToJson(const VisualAssetDescriptor& rec) {
  return scene_asset_catalog_detail::kVisualAssetDescriptorFields.ToJson(rec);
}
core::Json ToJson(const SceneAssetCatalogEntry& rec) {
  core::Json out = scene_asset_catalog_detail::kSceneAssetCatalogEntryFields.ToJson(rec);
  // The table writes the entry first; default_properties, whose keys are free and so appear in no
  // table, is then replaced by its form with sorted keys.
  out["default_properties"] = SortedJsonKeys(out["default_properties"]);
  return out;
}
core::Json ToJson(const SceneAssetCatalog& rec) {
  return scene_asset_catalog_detail::kSceneAssetCatalogFields.ToJson(rec);
}

core::Status FromJson(const core::Json& value, SceneAssetPreview& out) {
  using namespace scene_asset_catalog_detail;
  // The strict options are passed on each call, here and in the overloads below; they are not part
  // of the tables.
  return kSceneAssetPreviewFields.FromJson(value, out, StrictOptions());
}
core::Status FromJson(const core::Json& value, VisualAssetContent& out) {
  using namespace scene_asset_catalog_detail;
  return kVisualAssetContentFields.FromJson(value, out, StrictOptions());
}
core::Status FromJson(const core::Json& value, VisualAssetDescriptor& out) {
  using namespace scene_asset_catalog_detail;
  return kVisualAssetDescriptorFields.FromJson(value, out, StrictOptions());
}
core::Status FromJson(const core::Json& value, SceneAssetCatalogEntry& out) {
  using namespace scene_asset_catalog_detail;
  return kSceneAssetCatalogEntryFields.FromJson(value, out, StrictOptions());
}
core::Status FromJson(const core::Json& value, SceneAssetCatalog& out) {
  using namespace scene_asset_catalog_detail;
  return kSceneAssetCatalogFields.FromJson(value, out, StrictOptions());
}

bool MatchesAssetCatalogVersion(std::string_view text) {
  // Compiled once, on the first call; initialization of a function's static is thread-safe.
  // Numbers may not have leading zeros: "0.4.0-dev.0" and "1.2.3+build.5" match, while "01.2.0"
  // and "1.2" do not.
  static const std::regex pattern(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  return scene_asset_catalog_detail::FullMatch(text, pattern);
}

bool MatchesAssetCatalogID(std::string_view text) {
  // The first character must be a letter or digit, so "r1-pro-chassis" matches while "-box",
  // ".box", "Box" and the empty text do not. Entry ids, tags and visual ids share this rule;
  // loosening it affects all three.
  static const std::regex pattern(R"(^[a-z0-9][a-z0-9._-]*$)");
  return scene_asset_catalog_detail::FullMatch(text, pattern);
}

bool MatchesPreviewColor(std::string_view text) {
  // Six digits, optionally two more for alpha: "#315cec" and "#315cec80" match, the short form
  // "#fff" does not.
  static const std::regex pattern(R"(^#[0-9A-Fa-f]{6}([0-9A-Fa-f]{2})?$)");
  return scene_asset_catalog_detail::FullMatch(text, pattern);
}

bool ValidVisualToken(std::string_view text) {
  // "." and ".." consist of permitted characters, so the character test below would let them
  // through; they are refused by name because they mean directories in a path.
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Accepts only a relative path already in its normal form, and refuses others instead of rewriting
// them, so that one file has one spelling. "assets/objects/box.xml" passes. The colon test catches
// "C:/box.xml", which does not begin with a slash, and the tests for ".." stand on their own
// because "../box.xml" can already be in its shortest form. The message has no subject, since the
// caller puts the field's name in front.
core::Status ValidateAssetCatalogKey(std::string_view key) {
  if (key.empty()) return core::Fail("不能为空");
  bool refused = core::TrimUnicodeSpace(key) != key || key.find('\\') != std::string_view::npos ||
                 key.find(':') != std::string_view::npos || key.starts_with('/') || CleanPath(key) != key ||
                 key == "." || key == ".." || key.starts_with("../");
  if (refused) return core::Fail("必须是使用正斜杠的规范相对路径");
  return core::Ok();
}

std::vector<std::string> ValidateCatalogPreview(std::string_view field, const SceneAssetPreview& preview) {
  std::string f(field);
  std::vector<std::string> problems;
  const auto& shape = preview.shape;
  if (shape != "box" && shape != "sphere" && shape != "capsule" && shape != "cylinder") {
    problems.push_back(f + ".preview.shape 不受支持");
  }
  // Written as !(v > 0) rather than v <= 0 so that NaN, for which every ordering comparison is
  // false, counts as a problem too.
  if (std::any_of(preview.size.begin(), preview.size.end(), [](double v) { return !(v > 0); })) {
    problems.push_back(f + ".preview.size 三个分量必须大于零");
  }
  if (!MatchesPreviewColor(preview.color)) problems.push_back(f + ".preview.color 必须是 #RRGGBB 或 #RRGGBBAA");
  // A default-constructed preview has false here, so code that builds entries has to set the flag.
  if (!preview.placeholder) {
    problems.push_back(f + ".preview.placeholder 必须为 true；当前 Studio 只提供几何占位预览");
  }
  return problems;
}

std::vector<std::string> ValidateCatalogVisual(std::string_view field,
                                               const std::optional<VisualAssetDescriptor>& visual) {
  std::vector<std::string> problems;
  if (!visual) return problems;
  std::string f(field);
  if (!MatchesAssetCatalogID(visual->visual_id)) problems.push_back(f + ".visual.visual_id 必须是稳定的小写标识");
  if (core::TrimUnicodeSpace(visual->version).empty()) problems.push_back(f + ".visual.version 不能为空");
  // Checks one optional model file and is used for both the editor and the map; an absent one is
  // fine. The URL must lie under "/api/", and the search for ".." is purely textual, so even
  // "/api/a..b.glb" is refused.
  auto content = [&](std::string_view name, const std::optional<VisualAssetContent>& c) {
    if (!c) return;
    if (c->format != "glb") problems.push_back(fmt::format("{}.visual.{}.format 必须是 glb", f, name));
    if (!c->content_url.starts_with("/api/") || c->content_url.find("..") != std::string::npos) {
      problems.push_back(fmt::format("{}.visual.{}.content_url 必须是安全的站内 API 地址", f, name));
    }
  };
  content("editor_visual", visual->editor_visual);
  content("map_visual", visual->map_visual);
  // Negated in the same way as for the preview's size, so NaN is refused as well.
  if (std::any_of(visual->local_bounds.begin(), visual->local_bounds.end(), [](double v) { return !(v > 0); })) {
    problems.push_back(f + ".visual.local_bounds 三个分量必须大于零");
  }
  if (visual->placement_anchor != "bottom_center" && visual->placement_anchor != "origin") {
    problems.push_back(f + ".visual.placement_anchor 必须是 bottom_center 或 origin");
  }
  return problems;
}

// Gathers the problems of the catalog and of its entries before failing, so that a file can be
// corrected in one pass. Their order follows the catalog: header fields first, then entries by
// index.
core::Status ValidateSceneAssetCatalog(const SceneAssetCatalog& catalog) {
  std::vector<std::string> problems;
  if (catalog.schema_version != "1") {
    problems.push_back(
        fmt::format("schema_version 必须是 {}，当前为 {}", core::Quote("1"), core::Quote(catalog.schema_version)));
  }
  if (!MatchesAssetCatalogVersion(catalog.catalog_version)) problems.push_back("catalog_version 必须是 SemVer 版本");
  if (catalog.entries.empty()) problems.push_back("entries 不能为空");
  // Declared outside the loop because uniqueness holds across the whole catalog, not within one
  // entry.
  std::set<std::string> catalog_ids;
  std::set<std::string> asset_ids;
  for (size_t i = 0; i < catalog.entries.size(); ++i) {
    auto found = scene_asset_catalog_detail::EntryProblems(catalog.entries[i], fmt::format("entries[{}]", i),
                                                           catalog_ids, asset_ids);
    for (auto& p : found) problems.push_back(std::move(p));
  }
  if (!problems.empty()) {
    std::string text;
    // The separator goes before each problem except the first: two problems a and b give "a; b".
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    return core::Fail(text);
  }
  // A trial write, made only when no other problem was found. Metadata and default_properties hold
  // arbitrary JSON that the checks above do not look into, and CloneSceneAssetCatalog has to write
  // the same form.
  if (auto written = core::MarshalChecked(ToJson(catalog)); !written) {
    return core::Fail(core::Error::Wrap("目录包含不能序列化的属性", written.error()));
  }
  return core::Ok();
}

// Writes the catalog, parses the text and reads it back under the strict rules, so the result is
// what a reader of the written form would get. It can fail at each of the three steps, and then no
// partial copy is returned.
core::Result<SceneAssetCatalog> CloneSceneAssetCatalog(const SceneAssetCatalog& catalog) {
  auto text = core::MarshalChecked(ToJson(catalog));
  if (!text) return core::Fail(core::Error::Wrap("复制 asset catalog 失败", text.error()));
  auto value = core::Parse(*text);
  if (!value) return core::Fail(core::Error::Wrap("复制 asset catalog 失败", value.error()));
  SceneAssetCatalog copy;
  if (auto s = FromJson(*value, copy); !s) return core::Fail(core::Error::Wrap("复制 asset catalog 失败", s.error()));
  return copy;
}

core::Result<SceneAssetCatalog> LoadSceneAssetCatalog(std::string_view raw_path) {
  std::string path(core::TrimUnicodeSpace(raw_path));
  if (path.empty()) return core::Fail("asset catalog 文件路径不能为空");
  std::string quoted = core::Quote(path);
  auto data = core::ReadFile(path);
  if (!data) return core::Fail(core::Error::Wrap(fmt::format("读取 asset catalog {} 失败", quoted), data.error()));
  // Counts the bytes of the whole file, surrounding whitespace included; a file of exactly the
  // limit is accepted.
  if (data->size() > kMaxSceneAssetCatalogBytes) {
    return core::Fail(fmt::format("asset catalog {} 超过 {} 字节限制", quoted, kMaxSceneAssetCatalogBytes));
  }
  std::string_view text = *data;
  // Skips the four characters that JSON treats as whitespace, so that the search for the value's
  // end starts on the value itself.
  size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r')) {
    ++start;
  }
  // Finding where the first value ends lets it be decoded on its own, while the text after it is
  // judged separately below.
  size_t end = core::RawValueEnd(text, start);
  SceneAssetCatalog catalog;
  auto value = core::Parse(text.substr(start, end - start));
  // Joins a syntax error and a refused field into one status, so both are reported with the same
  // prefix. Either is reported before anything is said about trailing text.
  core::Status decoded = value ? FromJson(*value, catalog) : core::Status(core::Fail(value.error()));
  if (!decoded) {
    return core::Fail(core::Error::Wrap(fmt::format("解析 asset catalog {} 失败", quoted), decoded.error()));
  }
  std::string_view rest = text.substr(end);
  if (!core::TrimSpace(rest).empty()) {
    // Trailing text gets one of two messages. If it starts with another complete value, as in
    // "{...} {}", the file holds more than one object; if not, as in "{...} x", the tail is parsed
    // again to obtain the error that describes it.
    size_t rest_start = rest.find_first_not_of(" \t\r\n");
    size_t rest_end = core::RawValueEnd(rest, rest_start);
    if (core::Parse(rest.substr(rest_start, rest_end - rest_start))) {
      return core::Fail(fmt::format("asset catalog {} 只能包含一个 JSON 对象", quoted));
    }
    auto broken = core::Parse(rest.substr(rest_start));
    return core::Fail(core::Error::Wrap(fmt::format("解析 asset catalog {} 尾部失败", quoted), broken.error()));
  }
  // Decoding settles keys and types only; the rules on contents, such as unique ids and allowed
  // words, are applied here.
  if (auto s = ValidateSceneAssetCatalog(catalog); !s) {
    return core::Fail(core::Error::Wrap(fmt::format("asset catalog {} 无效", quoted), s.error()));
  }
  return CloneSceneAssetCatalog(catalog);
}

// Builds a new catalog on each call. ConfiguredSceneAssetCatalog returns it without running
// ValidateSceneAssetCatalog, so whoever edits an entry must keep to the same rules: unique ids,
// matching kinds and a non-empty metadata model.
SceneAssetCatalog DefaultSceneAssetCatalog() {
  using core::Json;
  using scene_asset_catalog_detail::BuiltinEntry;
  SceneAssetCatalog catalog;
  catalog.schema_version = "1";
  catalog.catalog_version = "0.4.0-dev.0";
  catalog.entries.push_back(BuiltinEntry(
      "r1-pro-chassis", "R1 Pro", "robot", {"native-mujoco", "r1pro"},
      SceneAsset{"robot-r1-pro-chassis-v1", "robot/r1_pro_chassis/config/r1_pro_chassis.xml", "robot",
                 Json{{"model", "r1_pro_chassis"}}},
      {0.8, 0.55, 1.2}, "#315cec", Json{{"model", "r1_pro_chassis"}, {"sensor_names", Json::array({"camera"})}}));
  // The preview's size repeats the size in the default properties, here and in the two entries
  // below; change both together so that the placeholder keeps the proportions of the placed
  // object.
  catalog.entries.push_back(BuiltinEntry(
      "box", "Box", "object", {"native-mujoco", "depalletizing"},
      SceneAsset{"object-box-v1", "assets/objects/box.xml", "object", Json{{"model", "box"}, {"category", "box"}}},
      {0.5, 0.5, 0.5}, "#d89b45",
      Json{{"model", "box"},
           {"category", "box"},
           {"size", {0.5, 0.5, 0.5}},
           {"mass", 0.5},
           {"static", false},
           {"interactive", true},
           {"material", {{"rgba", {0.85, 0.55, 0.2, 1.0}}}},
           {"collision", {{"enabled", true}, {"friction", {1.0, 0.005, 0.0001}}}}}));
  // Uses the same model and asset key as the box and differs in category, size and being static.
  // That is allowed, because only catalog_id and asset.id have to be unique.
  catalog.entries.push_back(BuiltinEntry("pallet", "Pallet", "object", {"native-mujoco", "depalletizing"},
                                         SceneAsset{"object-pallet-v1", "assets/objects/box.xml", "object",
                                                    Json{{"model", "box"}, {"category", "pallet"}}},
                                         {1.2, 1.0, 0.15}, "#5f6f93",
                                         Json{{"model", "box"},
                                              {"category", "pallet"},
                                              {"size", {1.2, 1.0, 0.15}},
                                              {"static", true},
                                              {"interactive", false},
                                              {"material", {{"rgba", {0.15, 0.22, 0.4, 1.0}}}},
                                              {"collision", {{"enabled", true}, {"friction", {1.2, 0.01, 0.0001}}}}}));
  // A thin static plate, 0.05 in its last dimension, with collision switched off and an alpha of
  // 0.38, so it is see-through and does not obstruct other objects.
  catalog.entries.push_back(BuiltinEntry("target", "Target", "object", {"native-mujoco", "depalletizing"},
                                         SceneAsset{"object-target-v1", "assets/objects/target.xml", "object",
                                                    Json{{"model", "target"}, {"category", "target"}}},
                                         {1.4, 1.4, 0.05}, "#40bf8c",
                                         Json{{"model", "target"},
                                              {"category", "target"},
                                              {"size", {1.4, 1.4, 0.05}},
                                              {"static", true},
                                              {"interactive", true},
                                              {"material", {{"rgba", {0.25, 0.75, 0.55, 0.38}}}},
                                              {"collision", {{"enabled", false}}}}));
  return catalog;
}

core::Result<SceneAssetCatalog> ConfiguredSceneAssetCatalog() {
  std::string path(core::TrimUnicodeSpace(core::env::Get("TALVERON_SIMULATION_ASSET_CATALOG")));
  if (path.empty()) return DefaultSceneAssetCatalog();
  // Once a file is named, a failure to load it is returned as an error; there is no fallback to
  // the built-in catalog, which would hide a wrong path or a broken file.
  auto catalog = LoadSceneAssetCatalog(path);
  if (!catalog) {
    return core::Fail(core::Error::Wrap(
        fmt::format("加载 TALVERON_SIMULATION_ASSET_CATALOG={} 失败", core::Quote(path)), catalog.error()));
  }
  return catalog;
}

}  // namespace talveron::simulation
