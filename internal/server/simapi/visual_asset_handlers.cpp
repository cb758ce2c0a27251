// The visual files (GLB) of a project's scene assets, relayed from its
// runtime. Reads only; publishes nothing.
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "internal/simulation/project_visual_assets.h"

namespace talveron::server::simapi {

void SimulationHandler::HandleVisualAsset(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r)) return;
  if (deps_.visuals == nullptr) return WriteError(w, r, core::Error::New("视觉资源服务尚未装配"));
  const std::string visual_id = r.Param("visual_id");
  const std::string version = r.Param("version");
  auto file = deps_.visuals->ProjectVisualAsset(r.ctx, r.Param("id"), visual_id, version);
  if (!file) return WriteError(w, r, file.error());
  // The address carries the version, so the file never changes under it.
  w.Header().Set("Content-Type", file->content_type);
  w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("X-Talveron-Visual", visual_id + "@" + version);
  w.WriteHeader(200);
  w.Write(file->bytes);
}

}  // namespace talveron::server::simapi
