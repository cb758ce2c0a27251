#include "internal/app/maps.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <utility>

namespace talveron::app {

core::Result<MapSnapshot> Maps::QueryByIDs(const std::string& project_id, const std::string& slot, int64_t generation,
                                           const std::vector<std::string>& ids) {
  // The requested entities (ordered by type, name, id) and every relation
  // between two entities that are not removed (ordered by predicate,
  // subject, object, id), in one read.
  auto found = queries_.GetMapEntitiesByID(project_id, slot, generation, ids);
  if (!found) return found;
  MapSnapshot& read = *found;

  // The query of one id selects its entity, then walks the relations in
  // order, keeping each one that touches a selected entity and selecting
  // both of its ends; an entity reached through a kept relation can bring
  // in a later one. The walk runs here over small numbers standing for
  // the relations' ends.
  std::unordered_map<std::string_view, uint32_t> end_number;
  std::vector<std::pair<uint32_t, uint32_t>> ends;
  ends.reserve(read.relations.size());
  auto number = [&end_number](std::string_view id) {
    return end_number.emplace(id, static_cast<uint32_t>(end_number.size())).first->second;
  };
  for (const MapRelation& r : read.relations) ends.emplace_back(number(r.subject_id), number(r.object_id));
  constexpr uint32_t kNoEnd = UINT32_MAX;
  // For each end number, the requested entity it stands for.
  std::vector<uint32_t> entity_of_end(end_number.size(), kNoEnd);
  std::unordered_map<std::string_view, size_t> entity_at;
  for (size_t i = 0; i < read.entities.size(); ++i) {
    entity_at.emplace(read.entities[i].id, i);
    if (auto n = end_number.find(read.entities[i].id); n != end_number.end()) {
      entity_of_end[n->second] = static_cast<uint32_t>(i);
    }
  }

  // The relations touching each end, in the store's order.
  std::vector<std::vector<uint32_t>> touching(end_number.size());
  for (uint32_t j = 0; j < ends.size(); ++j) {
    touching[ends[j].first].push_back(j);
    if (ends[j].second != ends[j].first) touching[ends[j].second].push_back(j);
  }

  std::vector<char> selected(end_number.size(), 0);
  std::vector<uint32_t> touched;
  std::vector<bool> entity_added(read.entities.size(), false);
  std::vector<bool> relation_added(read.relations.size(), false);
  std::vector<size_t> entity_order;
  std::vector<size_t> relation_order;
  std::vector<size_t> result;
  std::unordered_map<std::string_view, bool> done;
  // The walk visits only the relations that touch a selected end, in the
  // store's order: a relation before the point where its end was selected
  // was passed over by the walk and stays so.
  std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> next;
  std::vector<uint32_t> visited_in(read.relations.size(), 0);
  uint32_t walk = 0;
  auto select = [&](uint32_t end, uint32_t after, bool initial) {
    selected[end] = 1;
    touched.push_back(end);
    const auto& list = touching[end];
    auto from = initial ? list.begin() : std::upper_bound(list.begin(), list.end(), after);
    for (auto it = from; it != list.end(); ++it) next.push(*it);
  };
  for (const std::string& id : ids) {
    if (!done.emplace(id, true).second) continue;  // a repeat adds nothing
    auto at = entity_at.find(id);
    if (at == entity_at.end()) continue;  // the id's own query finds nothing
    result.assign(1, at->second);
    if (auto start = end_number.find(id); start != end_number.end()) {
      ++walk;
      touched.clear();
      select(start->second, 0, true);
      while (!next.empty()) {
        const uint32_t j = next.top();
        next.pop();
        if (visited_in[j] == walk) continue;
        visited_in[j] = walk;
        const auto [subject, object] = ends[j];
        if (!selected[subject]) select(subject, j, false);
        if (!selected[object]) select(object, j, false);
        if (!relation_added[j]) {
          relation_added[j] = true;
          relation_order.push_back(j);
        }
      }
      for (uint32_t end : touched) {
        selected[end] = 0;
        if (entity_of_end[end] != kNoEnd && entity_of_end[end] != at->second) result.push_back(entity_of_end[end]);
      }
    }
    // The id's result lists its entities in the store's order; of them only
    // the requested ones are shown.
    std::sort(result.begin(), result.end());
    for (size_t i : result) {
      if (entity_added[i]) continue;
      entity_added[i] = true;
      entity_order.push_back(i);
    }
  }

  MapSnapshot out;
  out.map = std::move(read.map);
  out.generation_view = std::move(read.generation_view);
  out.read_only = read.read_only;
  out.entities.reserve(entity_order.size());
  for (size_t i : entity_order) out.entities.push_back(std::move(read.entities[i]));
  // Only the relations whose two ends are shown.
  std::unordered_map<std::string_view, bool> shown;
  for (const MapEntity& e : out.entities) shown.emplace(e.id, true);
  for (size_t j : relation_order) {
    MapRelation& r = read.relations[j];
    if (shown.contains(r.subject_id) && shown.contains(r.object_id)) out.relations.push_back(std::move(r));
  }
  return out;
}

std::expected<MapSnapshot, MapGenerationFailure> Maps::CreateGeneration(const std::string& project_id,
                                                                        const std::string& slot,
                                                                        int64_t expected_revision,
                                                                        const std::string& reason) {
  auto created = maps_.CreateMapGeneration(project_id, slot, expected_revision, reason, clock_.Now());
  if (!created) return std::unexpected(MapGenerationFailure{MapGenerationStep::kCreate, created.error()});
  auto snapshot = queries_.GetMapSnapshot(project_id, slot, created->generation);
  if (!snapshot) return std::unexpected(MapGenerationFailure{MapGenerationStep::kRead, snapshot.error()});
  return std::move(*snapshot);
}

core::Result<MapSnapshot> Maps::ApplyUserUpdate(const std::string& project_id, const std::string& slot,
                                                MapUpdate update) {
  update.source = std::string(kMapSourceUser);
  update.source_entities.clear();
  return updates_.ApplyMapUpdate(project_id, slot, clock_.Now(), std::move(update));
}

}  // namespace talveron::app
