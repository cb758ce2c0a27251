// Semantic map updates: ApplyMapUpdate with its protection of manual
// content, and the source links between entities and source objects.
#include "internal/store/map_updates.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/map_queries.h"
#include "internal/store/maps.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/ids.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::store {

namespace {

using core::Error;
using core::Fail;

// Counts whitespace-only text as empty. It is a check on the value and nothing more: the caller's
// string keeps its surrounding spaces.
bool Blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// An absent mark and a mark stored as false read the same, as not manual. With {"name": true,
// "properties": false}, "name" is protected while "properties" and "pose" are not.
bool Marked(const std::map<std::string, bool>& marks, const std::string& field) {
  auto it = marks.find(field);
  return it != marks.end() && it->second;
}

}  // namespace

// ---- records ----

bool IsMapUpdateSource(std::string_view source) {
  // The comparison is exact and case-sensitive, so "User" and the empty string are refused like an
  // unknown name.
  return source == kMapSourceUser || source == kMapSourceTask || source == kMapSourceSimulation ||
         source == kMapSourceObservation;
}

// Both directions run off the same field table in the header, so a field added there is written
// and read without a change here.
core::Json ToJson(const MapSourceEntity& se) { return kMapSourceEntityFields.ToJson(se); }
core::Status FromJson(const core::Json& value, MapSourceEntity& out) {
  return kMapSourceEntityFields.FromJson(value, out);
}
core::Json ToJson(const MapUpdate& u) { return kMapUpdateFields.ToJson(u); }
core::Status FromJson(const core::Json& value, MapUpdate& out) { return kMapUpdateFields.FromJson(value, out); }

// ---- value rules ----

void preserveManual(MapEntity& incoming, const MapEntity& stored) {
  // The marks are read from the stored entity, not the incoming one, so a caller cannot lift the
  // protection by sending an empty or false mark.
  const auto& marks = stored.manual_fields;
  // The "existence" mark covers the whole status: a stored "active" wins over an incoming
  // "uncertain", and a stored "removed" would stay removed as well.
  if (Marked(marks, "existence")) incoming.status = stored.status;
  if (Marked(marks, "type")) incoming.type = stored.type;
  if (Marked(marks, "name")) incoming.name = stored.name;
  if (Marked(marks, "frame_id")) incoming.frame_id = stored.frame_id;
  if (Marked(marks, "pose")) incoming.pose = stored.pose;
  if (Marked(marks, "bounds")) incoming.bounds = stored.bounds;
  if (Marked(marks, "properties")) incoming.properties = stored.properties;
  // Evidence is merged whatever the marks say, so an automatic source can add evidence to an
  // entity whose other fields are all protected.
  incoming.evidence = mergeMapEvidence(stored.evidence, incoming.evidence);
  // The stored marks replace the incoming ones as a whole. An automatic source can therefore
  // neither add nor clear a mark on an entity that already exists.
  incoming.manual_fields = stored.manual_fields;
}

std::vector<std::string> mergeMapEvidence(const std::vector<std::string>& stored,
                                          const std::vector<std::string>& incoming) {
  std::vector<std::string> out;
  // The transparent comparator lets contains() look up a string_view without building a string for
  // it.
  std::set<std::string, std::less<>> seen;
  // Stored {" a ", "  "} with incoming {"a", "", "\tb\n"} gives {"a", "b"}: the first item trims
  // to "a", blanks fall out, the second "a" is a repeat, and "\tb\n" trims to "b".
  for (const auto* list : {&stored, &incoming}) {
    for (const auto& item : *list) {
      const std::string_view trimmed = core::TrimSpace(item);
      if (trimmed.empty() || seen.contains(trimmed)) continue;
      seen.emplace(trimmed);
      out.emplace_back(trimmed);
    }
  }
  return out;
}

// ---- helpers ----

core::Status MapUpdates::activeEntitiesExistTx(Conn& s, const std::string& map_id, int64_t generation,
                                               const std::vector<std::string>& entity_ids) {
  // Runs one query per id and stops at the first that fails. Reading through the caller's
  // connection lets ApplyMapUpdate see entities written earlier in its own transaction.
  for (const auto& id : entity_ids) {
    std::string status;
    auto found = s.QueryRow("SELECT status FROM map_entities WHERE map_id = ? AND generation = ? AND id = ?",
                            {map_id, generation, id}, [&](const Row& row) {
                              status = row.Text(0);
                              return core::Ok();
                            });
    if (!found) return Fail(found.error());
    // A removed entity keeps its row, so finding the row is not enough. Any other status, such as
    // "uncertain", passes.
    if (!*found || status == kMapEntityRemoved) return Fail(ErrNotFound);
  }
  return core::Ok();
}

core::Result<std::string> MapUpdates::FindMapSourceLinkTx(Conn& s, const std::string& map_id, int64_t generation,
                                                          const std::string& source, const std::string& source_id) {
  std::string entity_id;
  auto found = s.QueryRow(
      "SELECT entity_id FROM map_source_mappings WHERE map_id = ? AND generation = ? AND source = ? AND "
      "source_id = ?",
      {map_id, generation, source, source_id}, [&](const Row& row) {
        entity_id = row.Text(0);
        return core::Ok();
      });
  // A failed query and a missing link stay distinct errors. ApplyMapUpdate relies on this: it
  // answers ErrNotFound by creating the link and gives up on anything else.
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotFound);
  return entity_id;
}

// ---- operations ----

core::Result<MapSnapshot> MapUpdates::ApplyMapUpdate(const std::string& project_id, const std::string& slot,
                                                     core::Time now, MapUpdate update) {
  // The source is checked before the store is read, so a bad name is reported even when the
  // project does not exist.
  if (!IsMapUpdateSource(update.source)) return Fail(Error::Wrap("地图更新来源非法", ErrInvalidState));
  auto map = SemanticMaps(store_).GetSemanticMap(project_id, slot);
  if (!map) return Fail(map.error());
  if (update.generation != map->generation) return Fail(ErrStaleMapGeneration);
  // The map was read outside the transaction, so this catches a caller that is already behind but
  // not a writer that commits in between. The conditional update of semantic_maps further down
  // covers that case.
  if (update.expected_revision != map->revision) return Fail(ErrRevisionConflict);

  const std::string& map_id = map->id;
  const int64_t generation = map->generation;
  const std::string& source = update.source;
  const bool by_user = source == kMapSourceUser;
  {
    // The transaction lives in its own block so that it is over before the snapshot is read. Every
    // return inside the block comes before a successful Commit, so a batch is applied whole or not
    // at all.
    auto tx = store_.db().Begin();
    if (!tx) return Fail(tx.error());

    // Source objects land on the entity they were linked to before.
    for (auto& se : update.source_entities) {
      // Links exist for automatic sources alone, so a user update carrying any source entity is
      // refused, as is a blank object id.
      if (by_user || Blank(se.source_id)) return Fail(ErrInvalidState);
      auto linked = FindMapSourceLinkTx(*tx, map_id, generation, source, se.source_id);
      if (!linked && !linked.error().Is(ErrNotFound)) return Fail(linked.error());
      if (!linked) {
        if (se.entity.id.empty()) se.entity.id = core::NewID("entity-");
        // The link is written at once, so a second entry for the same object in this batch finds
        // it and lands on the same entity.
        auto inserted = tx->Exec(
            "INSERT INTO map_source_mappings (map_id, generation, source, source_id, entity_id) "
            "VALUES (?, ?, ?, ?, ?)",
            {map_id, generation, source, se.source_id, se.entity.id});
        if (!inserted) return Fail(inserted.error());
      } else if (!se.entity.id.empty() && se.entity.id != *linked) {
        return Fail(Error::Wrap("来源对象不能改绑到另一个 Entity", ErrInvalidState));
      } else {
        // The caller may leave the id empty or repeat the linked one; both end up at the linked
        // entity.
        se.entity.id = *linked;
      }
      // Source entities join the end of the plain list and pass the same checks and protection
      // below. If both lists name one id, the source entity is written later.
      update.entities.push_back(std::move(se.entity));
    }

    for (auto& e : update.entities) {
      if (e.id.empty()) e.id = core::NewID("entity-");
      if (e.status.empty()) e.status = kMapEntityActive;
      // This runs before preserveManual, so type and name must be filled in even where a mark will
      // put the stored value back.
      if (!IsMapEntityStatus(e.status) || Blank(e.type) || Blank(e.name)) return Fail(ErrInvalidState);
      if (e.frame_id.empty()) e.frame_id = map->frame_id;
      if (auto st = validatePose(e.pose); !st) return Fail(st.error());
      if (auto st = validateBounds(e.bounds); !st) return Fail(st.error());
      // The read goes through the transaction, so an id that occurs twice in the batch finds its
      // first write here.
      auto stored = GetMapEntityTx(*tx, map_id, generation, e.id);
      if (!stored && !stored.error().Is(ErrNotFound)) return Fail(stored.error());
      // For a user write this step is skipped: the values replace the stored ones, and the
      // evidence is taken as sent instead of merged.
      if (stored && !by_user) preserveManual(e, *stored);
      if (by_user) {
        // A user write marks all seven fields, whatever marks the caller sent. From then on
        // automatic sources can change none of those fields.
        e.manual_fields.clear();
        for (auto field : kMapManualFields) e.manual_fields[std::string(field)] = true;
      }
      // Properties may still be unparsed JSON text. They are parsed first because the null and
      // object checks below look at the parsed value.
      if (core::IsRawJSON(e.properties)) {
        auto parsed = core::Parse(core::RawText(e.properties));
        if (!parsed) return Fail(parsed.error());
        e.properties = std::move(*parsed);
      }
      if (e.properties.is_null()) e.properties = core::Json::object();
      // Anything but an object would make the stored entity unreadable.
      if (!e.properties.is_object()) return Fail(Error::Wrap("Entity properties 必须是 JSON 对象", ErrInvalidState));
      e.map_id = map_id;
      e.generation = generation;
      e.source = source;
      // This revision counts for a new row only. On a conflict the statement below adds one to the
      // stored revision, so a second write gives 2.
      e.revision = 1;
      e.updated_at = now;
      auto row = MapEntityRowArgs(e);
      if (!row) return Fail(row.error());
      auto written = tx->Exec(
          "INSERT INTO map_entities (" + ColumnList(kMapEntityFields) + ") VALUES (" + Placeholders(row->size()) +
              ") "
              "ON CONFLICT (map_id, generation, id) DO UPDATE SET type = excluded.type, name = excluded.name, "
              "status = excluded.status, frame_id = excluded.frame_id, pose_json = excluded.pose_json, "
              "bounds_json = excluded.bounds_json, properties_json = excluded.properties_json, "
              "source = excluded.source, source_ts = excluded.source_ts, evidence_json = excluded.evidence_json, "
              "manual_json = excluded.manual_json, revision = map_entities.revision + 1, "
              "updated_at = excluded.updated_at",
          *row);
      if (!written) return Fail(written.error());
    }

    // Removal runs after the entity writes, so an id in both lists ends up removed. An id that was
    // not stored fails the whole batch.
    for (const auto& id : update.remove_entity_ids) {
      auto stored = GetMapEntityTx(*tx, map_id, generation, id);
      if (!stored) return Fail(stored.error());
      // The mark decides, not the source that wrote the entity last: one automatic source may
      // remove an unmarked entity written by another.
      if (!by_user && Marked(stored->manual_fields, "existence")) {
        return Fail(Error::Wrap(fmt::format("来源 {} 不能移除人工 Entity {}", source, id), ErrInvalidState));
      }
      auto removed = tx->Exec(
          "UPDATE map_entities SET status = 'removed', revision = revision + 1, updated_at = ? "
          "WHERE map_id = ? AND generation = ? AND id = ?",
          {now, map_id, generation, id});
      if (!removed) return Fail(removed.error());
    }

    // Relations come after entity writes and removals, so they may join entities created in this
    // batch but not ones removed by it.
    for (auto& r : update.relations) {
      if (r.id.empty()) r.id = core::NewID("relation-");
      if (r.subject_id.empty() || r.object_id.empty() || r.subject_id == r.object_id) return Fail(ErrInvalidState);
      if (!stableMapPredicate(r.predicate)) return Fail(ErrInvalidState);
      auto stored = GetMapRelationTx(*tx, map_id, generation, r.id);
      if (!stored && !stored.error().Is(ErrNotFound)) return Fail(stored.error());
      if (stored && stored->manual && !by_user) {
        return Fail(Error::Wrap(fmt::format("来源 {} 不能覆盖人工 Relation {}", source, r.id), ErrInvalidState));
      }
      if (auto st = activeEntitiesExistTx(*tx, map_id, generation, {r.subject_id, r.object_id}); !st) {
        return Fail(st.error());
      }
      // The flag is raised for users and left as sent for automatic sources, which may thus
      // declare a relation manual themselves.
      if (by_user) r.manual = true;
      r.map_id = map_id;
      r.generation = generation;
      r.source = source;
      r.revision = 1;
      r.updated_at = now;
      auto row = MapRelationRowArgs(r);
      if (!row) return Fail(row.error());
      // MAX makes the manual flag sticky: stored 0 with incoming 1 gives 1, and no later write
      // lowers it.
      auto written = tx->Exec(
          "INSERT INTO map_relations (" + ColumnList(kMapRelationFields) + ") VALUES (" + Placeholders(row->size()) +
              ") "
              "ON CONFLICT (map_id, generation, id) DO UPDATE SET subject_id = excluded.subject_id, "
              "predicate = CASE WHEN map_relations.manual <> 0 AND excluded.manual = 0 THEN map_relations.predicate "
              "ELSE excluded.predicate END, "
              "object_id = excluded.object_id, source = excluded.source, evidence_json = excluded.evidence_json, "
              "manual = MAX(map_relations.manual, excluded.manual), revision = map_relations.revision + 1, "
              "updated_at = excluded.updated_at",
          *row);
      if (!written) return Fail(written.error());
    }

    for (const auto& id : update.remove_relation_ids) {
      // Relations are really deleted, while entities keep a row. For an automatic source a manual
      // relation matches nothing, just like an unknown id, and the batch goes on without an error.
      auto deleted =
          tx->Exec("DELETE FROM map_relations WHERE map_id = ? AND generation = ? AND id = ? AND (manual = 0 OR ?)",
                   {map_id, generation, id, by_user});
      if (!deleted) return Fail(deleted.error());
    }

    // The revision in the WHERE clause settles races: of two writers that both read revision 5,
    // the first sets 6 and the second changes no row, which is reported as a conflict.
    auto advanced = tx->Exec(
        "UPDATE semantic_maps SET revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND generation = ? AND revision = ?",
        {now, map_id, generation, map->revision});
    if (!advanced) return Fail(advanced.error());
    if (*advanced == 0) return Fail(ErrRevisionConflict);
    // The generation counts its own revision. Both counters rise by one per batch, even an empty
    // one.
    auto counted = tx->Exec("UPDATE map_generations SET revision = revision + 1 WHERE map_id = ? AND generation = ?",
                            {map_id, generation});
    if (!counted) return Fail(counted.error());
    if (auto st = tx->Commit(); !st) return Fail(st.error());
  }
  // The batch is already committed here, so an error from this read does not mean that the changes
  // were undone.
  return MapQueries(store_).GetMapSnapshot(project_id, slot, update.generation);
}

core::Result<std::string> MapUpdates::ResolveMapSourceEntity(const std::string& project_id, const std::string& slot,
                                                             int64_t generation, const std::string& source,
                                                             const std::string& source_id) {
  auto map = SemanticMaps(store_).GetSemanticMap(project_id, slot);
  if (!map) return Fail(map.error());
  if (generation != map->generation) return Fail(ErrStaleMapGeneration);
  std::string entity_id;
  {
    // The connection is held for this block only, so it is given up before ValidateMapReference
    // turns to the store again.
    auto s = store_.db().Acquire();
    auto linked = FindMapSourceLinkTx(s, map->id, generation, source, source_id);
    if (!linked) return Fail(linked.error());
    entity_id = std::move(*linked);
  }
  // Removing an entity leaves its link row in place, so a link that was found may still lead to a
  // removed entity. This check turns that into an error.
  if (auto st = SemanticMaps(store_).ValidateMapReference(project_id, slot, generation, {entity_id}); !st)
    return Fail(st.error());
  return entity_id;
}

core::Result<std::string> MapUpdates::ResolveMapEntitySource(const std::string& project_id, const std::string& slot,
                                                             int64_t generation, const std::string& source,
                                                             const std::string& entity_id) {
  auto map = SemanticMaps(store_).GetSemanticMap(project_id, slot);
  if (!map) return Fail(map.error());
  if (generation != map->generation) return Fail(ErrStaleMapGeneration);
  if (auto st = SemanticMaps(store_).ValidateMapReference(project_id, slot, generation, {entity_id}); !st)
    return Fail(st.error());
  std::string source_id;
  auto s = store_.db().Acquire();
  // Several objects may share an entity. The ordering makes the answer repeatable: with "obj-8"
  // and "obj-9" linked, "obj-8" is returned.
  auto found = s.QueryRow(
      "SELECT source_id FROM map_source_mappings WHERE map_id = ? AND generation = ? AND source = ? AND "
      "entity_id = ? ORDER BY source_id LIMIT 1",
      {map->id, generation, source, entity_id}, [&](const Row& row) {
        source_id = row.Text(0);
        return core::Ok();
      });
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotFound);
  return source_id;
}

}  // namespace talveron::store
