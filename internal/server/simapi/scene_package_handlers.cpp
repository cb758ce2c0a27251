// Scene package export: the package of a scene as a ZIP download.
#include <algorithm>
#include <string>

#include "internal/server/simapi/handler.h"
#include "internal/simulation/scene_package.h"

namespace talveron::server::simapi {

void SimulationHandler::HandleExportScenePackage(http::ResponseWriter& w, http::Request& r) {
  // A false return means ProjectOwned has already written the refusal, so nothing more may be
  // written here. Ownership is enough for an export; the import asks for a writable project.
  if (!ProjectOwned(w, r)) return;
  if (deps_.packages == nullptr) return WriteError(w, r, core::Error::New("Scene Package 服务尚未装配"));
  auto package = deps_.packages->ExportScenePackage(r.Param("id"), r.Param("scene_id"));
  if (!package) return WriteError(w, r, package.error());
  std::string file_name = package->file_name;
  // The name is sent inside double quotes, and one of its own would end the value early: a"b.zip
  // goes out as ab.zip.
  file_name.erase(std::remove(file_name.begin(), file_name.end(), '"'), file_name.end());
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
  w.Header().Set("Content-Length", std::to_string(package->bytes.size()));
  w.WriteHeader(200);
  w.Write(package->bytes);
}

}  // namespace talveron::server::simapi
