// The built-in tools' store areas over a test store:
//
//   TestStoreAreas areas{*ts};
//   RegisterAll(registry, areas.Areas(), clock);
#pragma once

#include "internal/agent/builtin/register.h"
#include "internal/store/artifacts.h"
#include "internal/store/map_queries.h"
#include "internal/store/maps.h"

namespace talveron::agent::builtin {

// One object of each area the tools use, over store (which must outlive
// them).
struct TestStoreAreas {
  explicit TestStoreAreas(store::Store& store) : artifacts(store), maps(store), map_queries(store) {}
  TestStoreAreas(const TestStoreAreas&) = delete;
  TestStoreAreas& operator=(const TestStoreAreas&) = delete;

  StoreAreas Areas() { return {&artifacts, &maps, &map_queries}; }

  store::Artifacts artifacts;
  store::SemanticMaps maps;
  store::MapQueries map_queries;
};

}  // namespace talveron::agent::builtin
