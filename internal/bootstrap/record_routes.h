// The routes over a user's stored records: artifacts (chat images and
// registered workspace files), interactions and model usage. Each family
// is an application service over its store areas and a handler.
#pragma once

#include <memory>
#include <vector>

#include "internal/server/api/router.h"
#include "pkg/log/log.h"

namespace talveron::bootstrap {

struct StoreAreas;

class RecordRoutes {
 public:
  // The areas must outlive the routes.
  RecordRoutes(StoreAreas& areas, log::Logger logger);
  ~RecordRoutes();
  RecordRoutes(const RecordRoutes&) = delete;
  RecordRoutes& operator=(const RecordRoutes&) = delete;

  // The artifact, interaction and metering route modules.
  std::vector<server::api::RouteModule> Modules();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace talveron::bootstrap
