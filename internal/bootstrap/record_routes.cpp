/*
 * Builds the services and HTTP handlers for a user's stored records and hands their routes to the
 * server. Parts first makes the services from the store areas, then one handler over each service,
 * and keeps them all behind a pointer. Modules passes those handlers to the route functions, so
 * this object is meant to stay alive while the modules are in use.
 */
#include "internal/bootstrap/record_routes.h"

#include <utility>

#include "internal/app/artifacts.h"
#include "internal/app/interactions.h"
#include "internal/app/metering.h"
#include "internal/bootstrap/store_areas.h"
#include "internal/server/chatapi/artifact_handler.h"
#include "internal/server/interactionapi/interactions_handler.h"
#include "internal/server/meteringapi/metering_handler.h"
#include "pkg/core/clock.h"

namespace talveron::bootstrap {

struct RecordRoutes::Parts {
  Parts(StoreAreas& areas, const log::Logger& logger)
      : artifacts(areas.artifacts, areas.projects),
        interactions(areas.interactions, areas.project_access),
        metering(areas.metering, core::SystemClock()),
        artifact_handler(artifacts, logger),
        interactions_handler(interactions, logger),
        metering_handler(metering, logger) {}

  // Members are built in declaration order, so the services stay above the handlers that take
  // them.
  app::Artifacts artifacts;
  app::Interactions interactions;
  app::Metering metering;
  server::chatapi::ArtifactHandler artifact_handler;
  server::interactionapi::InteractionsHandler interactions_handler;
  server::meteringapi::MeteringHandler metering_handler;
};

RecordRoutes::RecordRoutes(StoreAreas& areas, log::Logger logger) : parts_(std::make_unique<Parts>(areas, logger)) {}

// Defaulted here because deleting Parts needs its full definition, which the header lacks.
RecordRoutes::~RecordRoutes() = default;

std::vector<server::api::RouteModule> RecordRoutes::Modules() {
  return {server::chatapi::ArtifactRoutes(parts_->artifact_handler),
          server::interactionapi::InteractionRoutes(parts_->interactions_handler),
          server::meteringapi::MeteringRoutes(parts_->metering_handler)};
}

}  // namespace talveron::bootstrap
