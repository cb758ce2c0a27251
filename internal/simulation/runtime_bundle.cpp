/*
 * Converts runtime bundles and their scene documents between structs and JSON, copies a scene
 * document into its runtime form, and decides which ids may name a bundle file. One field table
 * per struct drives both reading and writing, so a new member reaches the JSON only once it is in
 * its table.
 */
#include "internal/simulation/runtime_bundle.h"

#include <limits.h>

#include "pkg/core/fields.h"

namespace talveron::simulation {

namespace {
namespace runtime_bundle_detail {

using core::Field;

constexpr std::string_view kJsonExtension = ".json";

// Shared by both FromJson functions, so a key spelled "Scene_Kind" is read as scene_kind.
core::JsonFields::Options Options() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  return options;
}

constexpr auto kRuntimeSceneDocumentFields = core::Fields<RuntimeSceneDocument>(
    "RuntimeSceneDocument", Field("id", &RuntimeSceneDocument::id), Field("name", &RuntimeSceneDocument::name),
    Field("description", &RuntimeSceneDocument::description).OmitEmpty(),
    Field("scene_kind", &RuntimeSceneDocument::scene_kind), Field("assets", &RuntimeSceneDocument::assets),
    Field("nodes", &RuntimeSceneDocument::nodes), Field("regions", &RuntimeSceneDocument::regions),
    Field("physics", &RuntimeSceneDocument::physics).Object(),
    Field("extensions", &RuntimeSceneDocument::extensions).Object().OmitEmpty());

// Stored bundle files are not rewritten, so renaming a key here would leave old files with a key
// that no field reads.
constexpr auto kRuntimeBundleFields = core::Fields<RuntimeBundle>(
    "RuntimeBundle", Field("runtime_bundle_id", &RuntimeBundle::runtime_bundle_id),
    Field("document_id", &RuntimeBundle::document_id), Field("revision", &RuntimeBundle::revision),
    Field("scene_version", &RuntimeBundle::scene_version), Field("scene_key", &RuntimeBundle::scene_key),
    Field("runtime_profile_id", &RuntimeBundle::runtime_profile_id), Field("document", &RuntimeBundle::document),
    Field("validation", &RuntimeBundle::validation), Field("created_at", &RuntimeBundle::created_at));

// Spelled-out ranges do not depend on the locale, and the bytes of a non-ASCII letter such as "é"
// match none of them.
bool BundleIDCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace runtime_bundle_detail
}  // namespace

core::Json ToJson(const RuntimeSceneDocument& rec) {
  core::Json out = runtime_bundle_detail::kRuntimeSceneDocumentFields.ToJson(rec);
  // These two hold free-form JSON whose key order no field table fixes, so it is settled here. The
  // lookup may miss, because empty extensions are left out.
  for (const char* key : {"physics", "extensions"}) {
    auto it = out.find(key);
    if (it != out.end()) *it = SortedJsonKeys(*it);
  }
  return out;
}

core::Status FromJson(const core::Json& value, RuntimeSceneDocument& out) {
  return runtime_bundle_detail::kRuntimeSceneDocumentFields.FromJson(value, out, runtime_bundle_detail::Options());
}

core::Json ToJson(const RuntimeBundle& rec) { return runtime_bundle_detail::kRuntimeBundleFields.ToJson(rec); }

core::Status FromJson(const core::Json& value, RuntimeBundle& out) {
  return runtime_bundle_detail::kRuntimeBundleFields.FromJson(value, out, runtime_bundle_detail::Options());
}

RuntimeSceneDocument RuntimeSceneDocumentOf(const SceneDocument& document) {
  RuntimeSceneDocument out;
  out.id = document.id;
  out.name = document.name;
  out.description = document.description;
  out.scene_kind = document.scene_kind;
  out.assets = document.assets;
  out.nodes = document.nodes;
  out.regions = document.regions;
  // A document without physics still yields an object, {}, as the field requires; extensions is
  // copied as it stands.
  out.physics = document.physics.is_null() ? core::Json::object() : document.physics;
  out.extensions = document.extensions;
  return out;
}

// The id becomes part of a path. Allowing neither "/" nor "." keeps it a single name inside the
// bundles folder.
bool AcceptedRuntimeBundleID(std::string_view id) {
  using namespace runtime_bundle_detail;
  const std::string_view prefix = kRuntimeBundleIDPrefix;
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return false;
  // With a NAME_MAX of 255, as on Linux, ".json" leaves 250 bytes for the id, 235 of them after
  // the 15-byte prefix.
  if (id.size() + kJsonExtension.size() > NAME_MAX) return false;
  for (char c : id) {
    if (!BundleIDCharacter(c)) return false;
  }
  return true;
}

}  // namespace talveron::simulation
