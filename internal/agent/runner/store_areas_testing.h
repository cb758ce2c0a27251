// The store areas a built agent records to, over a test store:
//
//   TestStoreAreas areas_{*ts_};
//   config.store = areas_.Areas();
#pragma once

#include "internal/agent/runner/agent_config.h"
#include "internal/store/artifacts.h"
#include "internal/store/contexts.h"
#include "internal/store/metering.h"
#include "internal/store/runs.h"
#include "internal/store/spans.h"
#include "pkg/core/clock.h"

namespace talveron::agent::runner {

// One object of each area, over store (which must outlive them).
struct TestStoreAreas {
  explicit TestStoreAreas(store::Store& store)
      : runs(store), spans(store), metering(store), artifacts(store), contexts(store) {}
  TestStoreAreas(const TestStoreAreas&) = delete;
  TestStoreAreas& operator=(const TestStoreAreas&) = delete;

  StoreAreas Areas() { return {&runs, &spans, &metering, &artifacts, &contexts, &core::SystemClock()}; }

  store::Runs runs;
  store::Spans spans;
  store::MeteringLog metering;
  store::Artifacts artifacts;
  store::Contexts contexts;
};

}  // namespace talveron::agent::runner
