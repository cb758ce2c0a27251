/*
 * Creates, edits, publishes, copies and deletes scene documents, each kept as one JSON file in its
 * project's documents folder. A change reads the stored document, compares the caller's expected
 * revision where one is given, alters a copy in memory and hands it to Save, which writes the
 * file. Edits are checked against the catalog copy the service holds. Changes to an existing
 * document run under that document's lock, and changes that depend on the other layouts of a scene
 * run under the scene's lock, which is taken first when both are needed. Reads take no lock.
 */
#include "internal/simulation/scene_authoring.h"

#include <limits.h>

#include <algorithm>
#include <utility>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/layout_preview.h"
#include "internal/simulation/scene_operations.h"
#include "internal/simulation/scene_rules.h"
#include "pkg/core/casefold.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {
namespace scene_authoring_detail {

constexpr std::string_view kJsonExtension = ".json";

// A document id that can name a document file: the prefix, no folder
// separators or NUL, and short enough for a file name.
bool AcceptedDocumentID(const std::string& id) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  // The extension counts towards the limit: where NAME_MAX is 255, an id may have at most 250
  // bytes.
  return id.starts_with(kSceneDocumentIDPrefix) &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos &&
         id.size() + kJsonExtension.size() <= NAME_MAX;
}

// Expects an id that AcceptedDocumentID has passed, since the id becomes the file name unchanged.
std::string FileName(const std::string& document_id) { return document_id + std::string(kJsonExtension); }

// The NUL between the parts keeps pairs apart that would otherwise join to the same text: "a" with
// "bc" and "ab" with "c" would both give "abc" and block each other.
std::string LockKey(const std::string& project_id, const std::string& id) {
  return project_id + std::string(1, '\0') + id;
}

std::string Trimmed(const std::string& text) { return std::string(core::TrimUnicodeSpace(text)); }

core::Json DefaultPhysics() {
  return core::Json{{"gravity_m_s2", core::Json::array({0, 0, -9.81})}, {"timestep_seconds", 0.002}};
}

}  // namespace scene_authoring_detail
}  // namespace

// The service works on its own copy of the catalog, so later changes by the caller do not reach
// it. The store is handed over as a plain pointer without ownership and must outlive the service.
core::Result<std::unique_ptr<SceneAuthoringService>> SceneAuthoringService::New(const FileStore* store,
                                                                                const SceneAssetCatalog& catalog,
                                                                                const core::Clock& clock) {
  if (store == nullptr) return core::Fail(core::Error::New("SceneAuthoringService store 不能为空"));
  // A bad catalog is refused here, before any document can be judged against it.
  if (auto valid = ValidateSceneAssetCatalog(catalog); !valid) {
    return core::Fail(core::Error::Wrap("初始化 SceneAuthoringService 的 asset catalog 失败", valid.error()));
  }
  auto copy = CloneSceneAssetCatalog(catalog);
  if (!copy) return core::Fail(copy.error());
  return std::unique_ptr<SceneAuthoringService>(new SceneAuthoringService(store, std::move(*copy), clock));
}

// Hands out a copy, so that a caller cannot alter the catalog that Validate and
// CreateProjectLayout read.
core::Result<SceneAssetCatalog> SceneAuthoringService::Catalog() const { return CloneSceneAssetCatalog(catalog_); }

core::Result<std::vector<SceneAssetCatalogEntry>> SceneAuthoringService::AssetCatalog() const {
  auto copy = CloneSceneAssetCatalog(catalog_);
  if (!copy) return core::Fail(copy.error());
  // The entries are a member of the local result, so a plain return would copy them; the move
  // avoids a second copy.
  return std::move(copy->entries);
}

core::Time SceneAuthoringService::Now() const { return clock_.Now(); }

// The lock lasts as long as the returned guard, so the caller must keep it in a named variable
// until its save is done. Whoever also needs the scene lock takes that one first.
core::KeyedMutex::Guard SceneAuthoringService::LockDocument(const std::string& project_id,
                                                            const std::string& document_id) {
  return document_locks_.Lock(scene_authoring_detail::LockKey(project_id, document_id));
}

// Protects facts that span several documents: layout names being unique within a scene, and a
// scene keeping at least one layout. CreateLayout, RenameLayout and DeleteLayout hold it across
// both check and write.
core::KeyedMutex::Guard SceneAuthoringService::LockScene(const std::string& project_id, const std::string& scene_id) {
  return scene_locks_.Lock(scene_authoring_detail::LockKey(project_id, scene_id));
}

core::Result<SimulationFolder> SceneAuthoringService::DocumentsRoot(const std::string& project_id) const {
  auto root = store_->OpenSimulationRoot(project_id);
  if (!root) return core::Fail(root.error());
  return OpenSubfolder(*root, kSceneDocumentsFolder);
}

// Makes a document together with a new scene and that scene's first layout, so three fresh ids are
// drawn. No lock is needed because nobody else knows the ids yet.
core::Result<SceneDocument> SceneAuthoringService::Create(const std::string& project_id, const std::string& name) {
  using namespace scene_authoring_detail;
  const std::string trimmed = Trimmed(name);
  if (project_id.empty() || trimmed.empty()) return core::Fail(InvalidArgument("project_id 和 name 不能为空"));
  SceneDocument document;
  document.id = core::NewID(kSceneDocumentIDPrefix);
  document.project_id = project_id;
  document.scene_id = core::NewID("scene-");
  document.layout_id = core::NewID("layout-");
  document.layout_name = "Default";
  document.name = trimmed;
  document.scene_kind = "scene_document";
  document.revision = 1;
  document.status = "draft";
  // Version counts publications and revision counts saved changes. Starting from 0, the first
  // publication needs a bundle built as version 1.
  document.version = 0;
  document.physics = DefaultPhysics();
  document.created_at = Now();
  document.updated_at = document.created_at;
  // Save takes the document by reference and normalizes it, so the value returned below is the one
  // that was written.
  if (auto saved = Save(document); !saved) return core::Fail(saved.error());
  return document;
}

// Copies a public scene's layout into a project and records where it came from. Bad input is an
// invalid argument; a scene version or template that does not permit this is a conflict, because
// the caller cannot cure it by correcting the request fields.
core::Result<SceneDocument> SceneAuthoringService::CreateProjectLayout(const ProjectLayoutRequest& request) {
  using namespace scene_authoring_detail;
  const std::string name = Trimmed(request.name);
  if (request.project_id.empty() || request.project_scene_id.empty() || name.empty()) {
    return core::Fail(InvalidArgument("project_id、project_scene_id 和 name 不能为空"));
  }
  const SceneAuthoringDescriptor& template_block = request.version.authoring;
  if (template_block.mode != "layout_only") {
    return core::Fail(WrapSentinel(ErrConflict, "当前公共场景版本不支持 Layout 编辑"));
  }
  if (request.initialization != "copy_variant" && request.initialization != "empty_layout") {
    return core::Fail(InvalidArgument("initialization 只允许 copy_variant 或 empty_layout"));
  }
  if (request.initialization == "copy_variant" && Trimmed(request.source_variant_id).empty()) {
    return core::Fail(InvalidArgument("复制官方 Layout 时 source_variant_id 不能为空"));
  }
  // Both initialization modes start from request.source. The mode is merely checked and recorded
  // here, so the caller must pass a source that already fits it.
  SceneDocument document = CloneSceneDocument(request.source);
  document.id = core::NewID(kSceneDocumentIDPrefix);
  document.project_id = request.project_id;
  // Derived instead of newly drawn, so that layouts made from the same project scene meet under
  // one scene id and ListLayouts finds them together: "abc" gives "project-layouts-abc".
  document.scene_id = "project-layouts-" + request.project_scene_id;
  document.layout_id = core::NewID("layout-");
  document.layout_name = name;
  document.name = request.entry.name + " · " + name;
  document.description = request.entry.description;
  document.category = "project-layout";
  // Absent tags become an empty list, replacing whatever the cloned source carried.
  document.tags = request.entry.tags.value_or(std::vector<std::string>{});
  document.scene_kind = "scene_document";
  document.revision = 1;
  document.status = "draft";
  document.version = 0;
  document.created_at = Now();
  document.updated_at = document.created_at;

  ProjectLayoutAuthoring authoring;
  authoring.mode = "layout_only";
  authoring.project_scene_id = request.project_scene_id;
  authoring.catalog_scene_id = request.entry.scene_id;
  authoring.scene_version = request.version.version;
  authoring.source_variant_id = request.source_variant_id;
  authoring.initialization = request.initialization;
  authoring.runtime_profile_id = request.entry.compatible_runtime_profile;
  authoring.template_ref = template_block.template_ref;
  // Two catalog versions are kept: the one the template was made with, and the one this service
  // holds and validates against.
  authoring.source_asset_catalog_version = template_block.asset_catalog_version;
  authoring.asset_catalog_version = catalog_.catalog_version;
  authoring.allowed_asset_tags = template_block.allowed_asset_tags;
  authoring.locked_nodes = template_block.locked_nodes;
  // Must come before the checks below: they receive only the document, so the locked nodes have to
  // be in it already.
  document.authoring = std::move(authoring);

  if (auto present = ValidateLockedNodesPresent(document); !present) return core::Fail(present.error());
  // Checked before the first write, so a template that fails leaves no document behind.
  ValidationResult validation = Validate(document);
  if (!validation.valid) {
    return core::Fail(WrapSentinel(ErrConflict, "公共 Layout 模板无效: " + FormatIssues(validation.issues)));
  }
  if (auto saved = Save(document); !saved) return core::Fail(saved.error());
  return document;
}

core::Result<SceneDocument> SceneAuthoringService::Get(const std::string& project_id,
                                                       const std::string& document_id) const {
  return Read(project_id, document_id);
}

// The common way in for stored documents. It gives back a normalized copy in memory and does not
// rewrite the file. A caller that means to change the document must hold its lock around this call
// and the later save.
core::Result<SceneDocument> SceneAuthoringService::Read(const std::string& project_id,
                                                        const std::string& document_id) const {
  using namespace scene_authoring_detail;
  // An id that cannot name a document file is reported as not found before any path is formed from
  // it.
  if (!AcceptedDocumentID(document_id)) return core::Fail(ErrNotFound);
  auto folder = DocumentsRoot(project_id);
  if (!folder) return core::Fail(folder.error());
  auto text = ReadFileAt(*folder, FileName(document_id));
  if (!text) return core::Fail(text.error());
  auto document = DecodeSceneDocument(*text, false);
  if (!document) return core::Fail(core::Error::Wrap("解析场景草稿失败", document.error()));
  // The content must agree with the place it was read from. A file copied under another id or into
  // another project is treated as absent, since a later Save would otherwise write to the location
  // named inside it.
  if (document->project_id != project_id || document->id != document_id) return core::Fail(ErrNotFound);
  NormalizeSceneIdentity(*document);
  return std::move(*document);
}

core::Result<std::vector<SceneDocument>> SceneAuthoringService::List(const std::string& project_id) const {
  using namespace scene_authoring_detail;
  auto folder = DocumentsRoot(project_id);
  if (!folder) return core::Fail(folder.error());
  auto names = ListFilesAt(*folder);
  if (!names) return core::Fail(names.error());
  std::vector<SceneDocument> documents;
  for (const auto& name : *names) {
    // The length test drops a file called just ".json", which would leave an empty id; "x.json"
    // gives the id "x".
    if (name.size() <= kJsonExtension.size() || !name.ends_with(kJsonExtension)) continue;
    auto document = Read(project_id, name.substr(0, name.size() - kJsonExtension.size()));
    // A document that cannot be read is left out and does not fail the list. That covers foreign
    // or damaged files, and one deleted after the names were listed.
    if (document) documents.push_back(std::move(*document));
  }
  // Newest first; the id settles equal times so that repeated calls agree on the order.
  std::sort(documents.begin(), documents.end(), [](const SceneDocument& a, const SceneDocument& b) {
    if (a.updated_at != b.updated_at) return b.updated_at < a.updated_at;
    return a.id < b.id;
  });
  return documents;
}

core::Result<SceneDocument> SceneAuthoringService::Update(const std::string& project_id, const std::string& document_id,
                                                          int64_t expected_revision, const SceneDocument& next) {
  // Taken before reading, so that no other locked change slips in between the revision check and
  // the save.
  auto lock = LockDocument(project_id, document_id);
  auto current = Read(project_id, document_id);
  if (!current) return core::Fail(current.error());
  return StoreChange(*current, expected_revision, next, false);
}

// Shared last step of Update and ApplyOperations. The caller must hold the document lock and pass
// the document as read under it. Set validated only if this same content has already passed
// Validate; the locked node check runs in either case.
core::Result<SceneDocument> SceneAuthoringService::StoreChange(const SceneDocument& current, int64_t expected_revision,
                                                               SceneDocument document, bool validated) {
  // With the stored revision at 5, a caller that still expects 4 has not seen the latest change
  // and gets a conflict instead of overwriting it.
  if (expected_revision != current.revision) {
    return core::Fail(WrapSentinel(ErrConflict, "场景草稿 revision 已变化"));
  }
  if (current.status == "published") return core::Fail(WrapSentinel(ErrConflict, "已发布版本不能直接覆盖"));

  // Identity, layout name, version and authoring block come from the stored document, whatever the
  // caller sent. This keeps the scene id fixed, which RenameLayout and DeleteLayout depend on, and
  // prevents an edit from dropping its own locked nodes.
  document.id = current.id;
  document.project_id = current.project_id;
  document.scene_id = current.scene_id;
  document.layout_id = current.layout_id;
  document.layout_name = current.layout_name;
  document.authoring = current.authoring;
  document.version = current.version;
  document.status = "draft";
  if (document.scene_kind.empty()) document.scene_kind = current.scene_kind;

  // Runs after the authoring block is restored and compares with the stored document, the last
  // accepted state of the locked nodes.
  if (auto locked = ValidateLockedNodeChanges(current, document); !locked) return core::Fail(locked.error());
  if (!validated) {
    ValidationResult validation = Validate(document);
    if (!validation.valid) {
      return core::Fail(WrapSentinel(ErrConflict, "场景文档无效: " + FormatIssues(validation.issues)));
    }
  }
  // Counted from the stored value, not from the caller's. The step also detaches earlier builds,
  // because Publish looks for a bundle of the exact revision.
  document.revision = current.revision + 1;
  document.created_at = current.created_at;
  document.updated_at = Now();
  if (auto saved = Save(document); !saved) return core::Fail(saved.error());
  return document;
}

// Applies the list as a whole or not at all: the operations work on a copy, and nothing is written
// until each has succeeded and the result is valid.
core::Result<SceneDocument> SceneAuthoringService::ApplyOperations(const std::string& project_id,
                                                                   const std::string& document_id,
                                                                   int64_t expected_revision,
                                                                   const std::vector<SceneOperation>& operations) {
  // An empty list would otherwise raise the revision without changing anything.
  if (operations.empty()) return core::Fail(InvalidArgument("operations 不能为空"));
  auto lock = LockDocument(project_id, document_id);
  auto current = Read(project_id, document_id);
  if (!current) return core::Fail(current.error());
  // StoreChange checks this again, but testing here gives an outdated request a conflict rather
  // than a puzzling failure of one of its operations.
  if (expected_revision != current->revision) {
    return core::Fail(WrapSentinel(ErrConflict, "场景草稿 revision 已变化"));
  }
  if (current->status == "published") return core::Fail(WrapSentinel(ErrConflict, "已发布版本不能直接修改"));
  // The stored state must stay untouched, because StoreChange compares the locked nodes with it
  // afterwards.
  SceneDocument working = *current;
  for (size_t i = 0; i < operations.size(); ++i) {
    // An operation refers to the document as sent (an unknown node stays
    // not found); whatever else it fails on is the request's error.
    if (auto applied = ApplySceneOperation(working, operations[i]); !applied) {
      // The message counts from 1, so a failure at index 0 is named as operation 1.
      return core::Fail(
          InvalidArgument(core::Error::Wrap("第 " + std::to_string(i + 1) + " 个场景操作失败", applied.error())));
    }
  }
  // Validated once after the whole list, so a state between two operations may be invalid as long
  // as the last one leaves the document valid.
  ValidationResult validation = Validate(working);
  if (!validation.valid) {
    return core::Fail(WrapSentinel(ErrConflict, "场景操作产生无效文档: " + FormatIssues(validation.issues)));
  }
  // The working copy keeps the stored identity, authoring block and
  // version, so the validation above is the one the stored change gets.
  return StoreChange(*current, expected_revision, std::move(working), true);
}

// Runs each check even after one has found problems, so the caller sees them together. The copy is
// needed because normalizing changes the document, and the caller's must stay as it is.
ValidationResult SceneAuthoringService::Validate(const SceneDocument& document) const {
  SceneDocument copy = document;
  NormalizeSceneIdentity(copy);
  ValidationResult result;
  auto add = [&result](std::vector<ValidationIssue> issues) {
    for (auto& issue : issues) result.issues.push_back(std::move(issue));
  };
  add(ValidateSceneStructure(copy));
  add(ValidateAssetKinds(copy));
  add(ValidatePublishedAssets(catalog_, copy));
  add(ValidateScenePhysics(copy));
  add(ValidateSceneGraph(copy));
  // Any issue makes the document invalid; what the issue says about its severity is not looked at.
  result.valid = result.issues.empty();
  return result;
}

// Adds to Validate the rule that robot and object nodes must refer to an asset, in the node list
// and the region list alike.
ValidationResult SceneAuthoringService::ValidateForBuild(const SceneDocument& document) const {
  ValidationResult result = Validate(document);
  // Pointers are used because listing the two vectors by value would copy them.
  for (const auto* list : {&document.nodes, &document.regions}) {
    for (const SceneNode& node : *list) {
      if ((node.kind == "robot" || node.kind == "object") && node.asset_id.empty()) {
        result.issues.push_back(
            ValidationIssue{"error", node.id, "asset_id", "Robot 和 Object 必须通过 AttachAsset 使用发布资产"});
      }
    }
  }
  // Computed again, since Validate set the flag before the issues above were added.
  result.valid = result.issues.empty();
  return result;
}

// Turns a draft into a published version without validating it again; it relies on a runtime
// bundle existing for exactly this revision. For example, revision 5 with version 0 needs a bundle
// of revision 5 and scene version 1, and is saved as revision 6, version 1.
core::Result<SceneDocument> SceneAuthoringService::Publish(const std::string& project_id,
                                                           const std::string& document_id, int64_t expected_revision) {
  auto lock = LockDocument(project_id, document_id);
  auto current = Read(project_id, document_id);
  if (!current) return core::Fail(current.error());
  if (expected_revision != current->revision) {
    return core::Fail(WrapSentinel(ErrConflict, "场景草稿 revision 已变化"));
  }
  auto bundle = store_->FindRuntimeBundle(project_id, current->id, current->revision);
  // Whatever the reason the lookup fails, the caller sees a conflict asking for a build.
  if (!bundle) return core::Fail(WrapSentinel(ErrConflict, "发布前必须完成 RuntimeBundle 构建"));
  // A bundle numbered for another version would leave a gap or a repeat in the published versions.
  if (bundle->scene_version != current->version + 1) {
    return core::Fail(WrapSentinel(ErrConflict, "RuntimeBundle 场景版本不是当前下一版本"));
  }
  SceneDocument document = std::move(*current);
  document.status = "published";
  document.version = bundle->scene_version;
  document.revision += 1;
  document.updated_at = Now();
  if (auto saved = Save(document); !saved) return core::Fail(saved.error());
  return document;
}

// Opens a new draft beside a published document, which itself is not changed. Scene, layout and
// version are kept, so a fork of version 3 continues the same layout and needs a bundle of version
// 4 to be published.
core::Result<SceneDocument> SceneAuthoringService::ForkPublished(const std::string& project_id,
                                                                 const std::string& document_id,
                                                                 const std::string& name) {
  using namespace scene_authoring_detail;
  auto source = Read(project_id, document_id);
  if (!source) return core::Fail(source.error());
  if (source->status != "published") {
    return core::Fail(WrapSentinel(ErrConflict, "只有已发布场景需要创建新草稿"));
  }
  SceneDocument document = std::move(*source);
  document.id = core::NewID(kSceneDocumentIDPrefix);
  const std::string trimmed = Trimmed(name);
  // A blank name falls back to the source's name with a suffix.
  document.name = trimmed.empty() ? document.name + " 副本" : trimmed;
  document.status = "draft";
  document.revision = 1;
  document.created_at = Now();
  document.updated_at = document.created_at;
  if (auto saved = Save(document); !saved) return core::Fail(saved.error());
  return document;
}

core::Result<std::vector<SceneDocument>> SceneAuthoringService::ListLayouts(const std::string& project_id,
                                                                            const std::string& scene_id) const {
  auto documents = List(project_id);
  if (!documents) return core::Fail(documents.error());
  std::vector<SceneDocument> layouts;
  for (auto& document : *documents) {
    if (document.scene_id == scene_id) layouts.push_back(std::move(document));
  }
  // A scene has no record of its own here and exists through its documents, so no match means the
  // scene is not found.
  if (layouts.empty()) return core::Fail(ErrNotFound);
  // One layout can have several documents, such as published versions and a fork. They sort
  // together by name, highest version first; a fork shares its source's version, so the later
  // update then comes first.
  std::sort(layouts.begin(), layouts.end(), [](const SceneDocument& a, const SceneDocument& b) {
    if (a.layout_name != b.layout_name) return a.layout_name < b.layout_name;
    if (a.version != b.version) return a.version > b.version;
    if (a.updated_at != b.updated_at) return b.updated_at < a.updated_at;
    return a.id < b.id;
  });
  return layouts;
}

// Compares names without regard to case, so "default" clashes with "Default". The exception goes
// by layout id, not document id, because other versions of the same layout rightly carry its name.
// The answer holds only while the caller keeps the scene lock.
core::Status SceneAuthoringService::CheckLayoutName(const std::string& project_id, const std::string& scene_id,
                                                    const std::string& name,
                                                    const std::string& except_layout_id) const {
  auto layouts = ListLayouts(project_id, scene_id);
  if (!layouts) return core::Fail(layouts.error());
  for (const auto& layout : *layouts) {
    if (layout.layout_id != except_layout_id && core::EqualFold(layout.layout_name, name)) {
      return core::Fail(WrapSentinel(ErrConflict, "Layout 名称已存在"));
    }
  }
  return core::Ok();
}

core::Result<SceneDocument> SceneAuthoringService::CreateLayout(const std::string& project_id,
                                                                const std::string& source_document_id,
                                                                const std::string& name) {
  using namespace scene_authoring_detail;
  // Read before locking, because the source tells which scene to lock.
  auto source = Read(project_id, source_document_id);
  if (!source) return core::Fail(source.error());
  const std::string trimmed = Trimmed(name);
  if (trimmed.empty()) return core::Fail(InvalidArgument("layout name 不能为空"));
  // Held until return, so two calls cannot both find the same name free and then both save it.
  auto lock = LockScene(project_id, source->scene_id);
  if (auto unique = CheckLayoutName(project_id, source->scene_id, trimmed, ""); !unique) {
    return core::Fail(unique.error());
  }
  // The copy keeps the source's scene id and content; new document and layout ids make it a
  // separate layout.
  SceneDocument document = CloneSceneDocument(*source);
  document.id = core::NewID(kSceneDocumentIDPrefix);
  document.layout_id = core::NewID("layout-");
  document.layout_name = trimmed;
  document.status = "draft";
  document.revision = 1;
  document.created_at = Now();
  document.updated_at = document.created_at;
  if (auto saved = Save(document); !saved) return core::Fail(saved.error());
  return document;
}

core::Result<SceneDocument> SceneAuthoringService::RenameLayout(const std::string& project_id,
                                                                const std::string& document_id,
                                                                int64_t expected_revision, const std::string& name) {
  using namespace scene_authoring_detail;
  auto first = Read(project_id, document_id);
  if (!first) return core::Fail(first.error());
  // A document's scene never changes, so the scene read before the locks
  // is the one to lock.
  auto scene_lock = LockScene(project_id, first->scene_id);
  // Scene first, then document, the same order as in DeleteLayout; opposite orders could leave two
  // calls waiting for each other.
  auto document_lock = LockDocument(project_id, document_id);
  // Read again, because the first read happened without a lock and the revision or status may have
  // changed since.
  auto document = Read(project_id, document_id);
  if (!document) return core::Fail(document.error());
  if (document->status == "published") return core::Fail(WrapSentinel(ErrConflict, "已发布 Layout 不能重命名"));
  if (expected_revision != document->revision) {
    return core::Fail(WrapSentinel(ErrConflict, "Layout revision 已变化"));
  }
  const std::string trimmed = Trimmed(name);
  if (trimmed.empty()) return core::Fail(InvalidArgument("layout name 不能为空"));
  // Passing the layout's own id lets a rename change just the case, as from "night" to "Night".
  if (auto unique = CheckLayoutName(project_id, document->scene_id, trimmed, document->layout_id); !unique) {
    return core::Fail(unique.error());
  }
  document->layout_name = trimmed;
  document->revision += 1;
  document->updated_at = Now();
  if (auto saved = Save(*document); !saved) return core::Fail(saved.error());
  return std::move(*document);
}

core::Status SceneAuthoringService::DeleteLayout(const std::string& project_id, const std::string& document_id) {
  using namespace scene_authoring_detail;
  auto first = Read(project_id, document_id);
  if (!first) return core::Fail(first.error());
  // Without the scene lock, two deletions in a scene with two layouts could each see the other's
  // layout and together remove both.
  auto scene_lock = LockScene(project_id, first->scene_id);
  auto document_lock = LockDocument(project_id, document_id);
  auto document = Read(project_id, document_id);
  if (!document) return core::Fail(document.error());
  if (document->status == "published") return core::Fail(WrapSentinel(ErrConflict, "已发布 Layout 不能删除"));
  auto layouts = ListLayouts(project_id, document->scene_id);
  if (!layouts) return core::Fail(layouts.error());
  // Looks for a different layout id rather than counting documents. If two documents remain and
  // both belong to the same layout, neither can be deleted here.
  const bool another = std::any_of(layouts->begin(), layouts->end(), [&](const SceneDocument& layout) {
    return layout.layout_id != document->layout_id;
  });
  if (!another) return core::Fail(WrapSentinel(ErrConflict, "场景至少保留一个 Layout"));
  auto folder = DocumentsRoot(project_id);
  if (!folder) return core::Fail(folder.error());
  return RemoveFileAt(*folder, FileName(document_id));
}

// Writes without locking, checking the revision or validating; those are the callers' duties.
core::Status SceneAuthoringService::Save(SceneDocument& document) const {
  using namespace scene_authoring_detail;
  // Comes first so that the preview and the file are made from the same normalized identity.
  NormalizeSceneIdentity(document);
  // The preview goes before the document, so a failure here returns with the stored document file
  // still as it was.
  if (auto preview = PersistLayoutPreview(*store_, document); !preview) return core::Fail(preview.error());
  if (!AcceptedDocumentID(document.id)) return core::Fail(ErrNotFound);
  auto folder = DocumentsRoot(document.project_id);
  if (!folder) return core::Fail(folder.error());
  // Read and List take no lock, so they depend on this write replacing the file in one step.
  return WriteJSONAtomicAt(*folder, FileName(document.id), ToJson(document));
}

}  // namespace talveron::simulation
