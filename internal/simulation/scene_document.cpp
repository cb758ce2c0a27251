/*
 * Maps the scene document records to and from JSON through one constant field table per record.
 * Writing goes through ToJson, which applies the table and then sorts the free maps; reading goes
 * through FromJson, which applies the same table with options that depend on a per-thread strict
 * flag. DecodeSceneDocument and the FromJsonStrict functions set that flag for the length of one
 * read, and so the nested records obey it without a parameter of their own. Decoding leaves the
 * identity fields as the text gave them; filling the defaults is a separate step, taken by
 * NormalizeSceneIdentity or CloneSceneDocument.
 */
#include "internal/simulation/scene_document.h"

#include <algorithm>
#include <map>
#include <utility>

#include "pkg/core/fields.h"
#include "pkg/core/json.h"
#include "pkg/core/raw_json.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {
namespace scene_document_detail {

using core::Field;
using core::Json;

// Set while a strict decode runs on this thread: the records then refuse
// keys that they do not list.
thread_local bool strict_reading = false;

// Puts back the value it found rather than false, so scopes can nest: a lenient decode inside a
// strict one reads leniently, then leaves the outer read strict. The destructor does this on early
// error returns too. Copying is deleted because a second destructor would restore the flag twice.
class StrictScope {
 public:
  explicit StrictScope(bool strict) : saved_(strict_reading) { strict_reading = strict; }
  ~StrictScope() { strict_reading = saved_; }
  StrictScope(const StrictScope&) = delete;
  StrictScope& operator=(const StrictScope&) = delete;

 private:
  bool saved_;
};

// Reads the flag at the moment of the call, so the result must not be cached: the same record type
// is read strictly in one call and leniently in the next.
core::JsonFields::Options Options() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  options.refuse_unknown_keys = strict_reading;
  return options;
}

// Writes all N numbers, so a position read from [1] goes out as [1,0,0].
template <size_t N>
Json WriteFixed(const std::array<double, N>& values) {
  Json out = Json::array();
  for (double v : values) out.push_back(v);
  return out;
}
// A list of numbers: extra items are dropped, missing ones stay zero.
template <size_t N>
core::Status ReadFixed(const Json& value, std::array<double, N>& out) {
  if (!value.is_array()) return core::Fail("expected a list of numbers");
  std::array<double, N> result{};
  // The loop runs over the whole input, not just N items, so a surplus item of the wrong type
  // still fails: for N = 3, [1,2,3,4] gives 1, 2, 3 but [1,2,3,"x"] is an error. A null item
  // counts as missing and leaves its zero.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_null()) continue;
    if (!value[i].is_number()) return core::Fail("expected a list of numbers");
    if (i < N) result[i] = value[i].get<double>();
  }
  // Assigned last, so a failed read leaves out as it was.
  out = result;
  return core::Ok();
}

// Writes the free maps of a record's JSON form with their keys sorted.
Json SortMembers(Json out, std::initializer_list<std::string_view> keys) {
  // A key may be absent because the table omits empty maps; it is then skipped rather than
  // created. The record's other keys keep their field order.
  for (auto key : keys) {
    auto it = out.find(key);
    if (it != out.end()) *it = SortedJsonKeys(*it);
  }
  return out;
}

// The template argument of each hook has to match the length of its array member: three for
// position and scale, four for the quaternion.
constexpr auto kTransformFields = core::Fields<Transform>(
    "Transform", Field("position", &Transform::position).JsonHooks(WriteFixed<3>, ReadFixed<3>),
    Field("quaternion_xyzw", &Transform::quaternion_xyzw).JsonHooks(WriteFixed<4>, ReadFixed<4>),
    Field("scale", &Transform::scale).JsonHooks(WriteFixed<3>, ReadFixed<3>));

// The order of the entries is the order of the keys in the written text, so moving one changes the
// output for unchanged data.
constexpr auto kSceneAssetFields = core::Fields<SceneAsset>(
    "SceneAsset", Field("id", &SceneAsset::id), Field("asset_key", &SceneAsset::asset_key),
    Field("kind", &SceneAsset::kind), Field("metadata", &SceneAsset::metadata).Object().OmitEmpty());

// Serves both the nodes and the regions of a document, so a key added here becomes legal in both
// lists.
constexpr auto kSceneNodeFields = core::Fields<SceneNode>(
    "SceneNode", Field("id", &SceneNode::id), Field("parent_id", &SceneNode::parent_id).OmitEmpty(),
    Field("name", &SceneNode::name), Field("kind", &SceneNode::kind),
    Field("asset_id", &SceneNode::asset_id).OmitEmpty(), Field("transform", &SceneNode::transform),
    Field("properties", &SceneNode::properties).Object().OmitEmpty(),
    Field("extensions", &SceneNode::extensions).Object().OmitEmpty());

// The fields without OmitEmpty are written even when blank, so a reader of the text finds their
// keys whenever the authoring object is there.
constexpr auto kProjectLayoutAuthoringFields = core::Fields<ProjectLayoutAuthoring>(
    "ProjectLayoutAuthoring", Field("mode", &ProjectLayoutAuthoring::mode),
    Field("project_scene_id", &ProjectLayoutAuthoring::project_scene_id),
    Field("catalog_scene_id", &ProjectLayoutAuthoring::catalog_scene_id),
    Field("scene_version", &ProjectLayoutAuthoring::scene_version),
    Field("source_variant_id", &ProjectLayoutAuthoring::source_variant_id).OmitEmpty(),
    Field("initialization", &ProjectLayoutAuthoring::initialization),
    Field("runtime_profile_id", &ProjectLayoutAuthoring::runtime_profile_id),
    Field("template_ref", &ProjectLayoutAuthoring::template_ref),
    Field("source_asset_catalog_version", &ProjectLayoutAuthoring::source_asset_catalog_version).OmitEmpty(),
    Field("asset_catalog_version", &ProjectLayoutAuthoring::asset_catalog_version),
    Field("allowed_asset_tags", &ProjectLayoutAuthoring::allowed_asset_tags).OmitEmpty(),
    Field("locked_nodes", &ProjectLayoutAuthoring::locked_nodes).OmitEmpty());

// No field is omitted when empty; whether the whole object appears is decided by the optional in
// SceneDocument.
constexpr auto kLayoutPreviewArtifactFields = core::Fields<LayoutPreviewArtifact>(
    "LayoutPreviewArtifact", Field("layout_id", &LayoutPreviewArtifact::layout_id),
    Field("revision", &LayoutPreviewArtifact::revision),
    Field("runtime_profile", &LayoutPreviewArtifact::runtime_profile),
    Field("generator", &LayoutPreviewArtifact::generator), Field("path", &LayoutPreviewArtifact::path),
    Field("media_type", &LayoutPreviewArtifact::media_type));

// Absent and empty lists are written alike, so the empty list that NormalizeSceneIdentity adds
// does not show in the text, and reads back as absent.
bool NoTags(const std::optional<std::vector<std::string>>& tags) { return !tags || tags->empty(); }

// Unlike extensions, physics has no OmitEmpty: a default document writes it as null. Object()
// makes a list such as [1] an error.
constexpr auto kSceneDocumentFields = core::Fields<SceneDocument>(
    "SceneDocument", Field("id", &SceneDocument::id), Field("project_id", &SceneDocument::project_id),
    Field("scene_id", &SceneDocument::scene_id), Field("layout_id", &SceneDocument::layout_id),
    Field("layout_name", &SceneDocument::layout_name), Field("name", &SceneDocument::name),
    Field("description", &SceneDocument::description).OmitEmpty(),
    Field("category", &SceneDocument::category).OmitEmpty(), Field("tags", &SceneDocument::tags).OmitWhen(NoTags),
    Field("preview", &SceneDocument::preview).OmitEmpty(),
    Field("preview_artifact", &SceneDocument::preview_artifact).OmitEmpty(),
    Field("scene_kind", &SceneDocument::scene_kind), Field("revision", &SceneDocument::revision),
    Field("status", &SceneDocument::status), Field("version", &SceneDocument::version),
    Field("assets", &SceneDocument::assets), Field("nodes", &SceneDocument::nodes),
    Field("regions", &SceneDocument::regions), Field("physics", &SceneDocument::physics).Object(),
    Field("extensions", &SceneDocument::extensions).Object().OmitEmpty(),
    Field("authoring", &SceneDocument::authoring).OmitEmpty(), Field("created_at", &SceneDocument::created_at),
    Field("updated_at", &SceneDocument::updated_at));

// Trims for the test alone; the caller's value keeps its spaces.
bool Blank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }

}  // namespace scene_document_detail
}  // namespace

// The trailing arguments name the record's own free maps, and may be none. FromJson calls
// Options() afresh for each record, which is how strictness reaches nested ones.
#define TALVERON_SCENE_DOCUMENT_JSON(T, table, ...)                                                     \
  core::Json ToJson(const T& rec) {                                                                     \
    return scene_document_detail::SortMembers(scene_document_detail::table.ToJson(rec), {__VA_ARGS__}); \
  }                                                                                                     \
  core::Status FromJson(const core::Json& value, T& out) {                                              \
    return scene_document_detail::table.FromJson(value, out, scene_document_detail::Options());         \
  }

// A record lists just its own maps. The metadata of an asset inside a document is sorted by the
// SceneAsset line, not by the SceneDocument one.
TALVERON_SCENE_DOCUMENT_JSON(Transform, kTransformFields)
TALVERON_SCENE_DOCUMENT_JSON(SceneAsset, kSceneAssetFields, "metadata")
TALVERON_SCENE_DOCUMENT_JSON(SceneNode, kSceneNodeFields, "properties", "extensions")
TALVERON_SCENE_DOCUMENT_JSON(ProjectLayoutAuthoring, kProjectLayoutAuthoringFields)
TALVERON_SCENE_DOCUMENT_JSON(LayoutPreviewArtifact, kLayoutPreviewArtifactFields)
TALVERON_SCENE_DOCUMENT_JSON(SceneDocument, kSceneDocumentFields, "physics", "extensions")

#undef TALVERON_SCENE_DOCUMENT_JSON

core::Result<SceneDocument> DecodeSceneDocument(std::string_view text, bool strict) {
  size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r')) {
    ++start;
  }
  if (start == text.size()) return core::Fail("没有 JSON 内容");
  // Cutting the text at the end of the first value keeps the parser from seeing what follows, so
  // {"id":"a"} trailing decodes as the object alone.
  size_t end = core::RawValueEnd(text, start);
  auto value = core::Parse(text.substr(start, end - start));
  if (!value) return core::Fail(value.error());
  if (!value->is_object()) return core::Fail("SceneDocument: expected a JSON object");
  // Must stand before the FromJson call, since the tables look at the flag while they read. It is
  // set from the argument even when strict is false, which overrides an outer strict scope.
  scene_document_detail::StrictScope scope(strict);
  SceneDocument document;
  if (auto s = FromJson(*value, document); !s) return core::Fail(s.error());
  return document;
}

// The guard outlives the FromJson call in the return statement, so the flag is still set while
// nested records are read.
#define TALVERON_SCENE_DOCUMENT_STRICT(T)                        \
  core::Status FromJsonStrict(const core::Json& value, T& out) { \
    scene_document_detail::StrictScope scope(true);              \
    return FromJson(value, out);                                 \
  }
// ProjectLayoutAuthoring and LayoutPreviewArtifact have no strict reader of their own; they are
// read strictly as parts of a SceneDocument.
TALVERON_SCENE_DOCUMENT_STRICT(SceneDocument)
TALVERON_SCENE_DOCUMENT_STRICT(SceneNode)
TALVERON_SCENE_DOCUMENT_STRICT(SceneAsset)
TALVERON_SCENE_DOCUMENT_STRICT(Transform)
#undef TALVERON_SCENE_DOCUMENT_STRICT

std::string EncodeSceneDocument(const SceneDocument& document) { return core::MarshalIndent(ToJson(document)) + "\n"; }

// Running it twice changes nothing more, as each default it fills in is no longer blank or absent.
void NormalizeSceneIdentity(SceneDocument& document) {
  using scene_document_detail::Blank;
  if (Blank(document.scene_id)) {
    std::string_view rest = document.id;
    // The prefix goes once, and an id without it is used whole: "scene-doc-abc" gives "scene-abc",
    // "plain" gives "scene-plain", and an empty id gives just "scene-".
    if (rest.starts_with("scene-doc-")) rest.remove_prefix(std::string_view("scene-doc-").size());
    document.scene_id = "scene-" + std::string(rest);
  }
  if (Blank(document.layout_id)) document.layout_id = "layout-default";
  if (Blank(document.layout_name)) document.layout_name = "Default";
  if (!document.tags) document.tags.emplace();
}

SceneDocument CloneSceneDocument(const SceneDocument& source) {
  SceneDocument copy = source;
  NormalizeSceneIdentity(copy);
  return copy;
}

// Lists keep their order, but objects inside them are sorted too: {"b":1,"a":{"d":2,"c":3}}
// becomes {"a":{"c":3,"d":2},"b":1}.
core::Json SortedJsonKeys(const core::Json& value) {
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& item : value) out.push_back(SortedJsonKeys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Holds pointers into value, which outlives the map, so no subtree is copied before its own
  // sorted form is built. Filling out in map order matters because Json keeps keys in insertion
  // order.
  std::map<std::string, const core::Json*> sorted;
  for (const auto& [k, v] : value.items()) sorted.emplace(k, &v);
  core::Json out = core::Json::object();
  for (const auto& [k, v] : sorted) out[k] = SortedJsonKeys(*v);
  return out;
}

}  // namespace talveron::simulation
