/*
 * Runs a scene package import as one coroutine in three steps: admission, reading the body, and
 * the import proper. The first and last may block and are handed to the exchange's workers; they
 * write into a held answer, which the coroutine sends once the step is over. Admission has to come
 * first, because it finds the profile id that the import needs and can end the request before the
 * body is read.
 */
#include "internal/server/simapi/scene_package_import.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/http/run_blocking.h"
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "internal/simulation/project_preference.h"
#include "internal/simulation/scene_package.h"
#include "pkg/core/json.h"

namespace talveron::server::simapi {

namespace {
namespace scene_package_import_detail {

namespace asio = boost::asio;

constexpr std::string_view kBodyRefused = "Scene Package 读取失败或超过 64 MiB";

asio::awaitable<void> ServeImport(SimulationHandler& frame, simulation::ScenePackages* packages,
                                  simulation::ProjectRuntimePreferences* preferences, uint64_t max_bytes,
                                  http::StreamExchange& ex) {
  http::Request& r = ex.request();
  if (r.method != "POST") {
    ex.Header().Set("Allow", "POST");
    core::Status sent = co_await ex.Reply(405, "");
    (void)sent;
    co_return;
  }
  const std::string project_id = r.Param("id");

  // The project and its profile, before the body.
  http::HeldAnswer answer;
  std::string profile_id;
  // Captures by reference are sound here, as the coroutine waits for the step to end and its
  // locals live on in its frame meanwhile.
  auto admit = [&] {
    if (!frame.ProjectWritable(answer, r)) return;
    if (packages == nullptr || preferences == nullptr) {
      return frame.WriteError(answer, r, core::Error::New("Scene Package 服务尚未装配"));
    }
    auto profile = preferences->ProjectRuntimeProfile(project_id);
    if (!profile) return frame.WriteError(answer, r, profile.error());
    profile_id = profile->runtime_profile_id;
  };
  co_await http::RunBlocking(ex.workers(), admit);
  // Admission reports a refusal only through the held answer. If nothing was answered, profile_id
  // is set and neither service pointer is null.
  if (answer.Answered()) {
    co_await answer.Send(ex);
    co_return;
  }

  // The body, through a limit of one byte more than a package may hold.
  std::optional<std::string> read = co_await http::ReadBodyAtMost(ex, max_bytes);
  if (!read) {
    http::WriteError(answer, 400, "BAD_REQUEST", kBodyRefused);
    co_await answer.Send(ex);
    co_return;
  }
  std::string body = std::move(*read);
  read.reset();

  auto import = [&] {
    auto documents = packages->ImportScenePackage(project_id, profile_id, body);
    body = std::string();
    if (!documents) return frame.WriteError(answer, r, documents.error());
    core::Json list = core::Json::array();
    for (const simulation::SceneDocument& document : *documents) {
      core::Json json = simulation::ToJson(document);
      // Publish reads json, so it has to come before the move into the list on the next step,
      // which leaves json without its content.
      frame.Publish(project_id, "scene_document", document.id, document.revision, "simulation.scene.package.imported",
                    json);
      list.push_back(std::move(json));
    }
    http::WriteJSON(answer, 201, core::Json{{"documents", std::move(list)}});
  };
  co_await http::RunBlocking(ex.workers(), import);
  co_await answer.Send(ex);
}

}  // namespace scene_package_import_detail
}  // namespace

// Not a coroutine itself: the frame belongs to the function above.
boost::asio::awaitable<void> ScenePackageImportRoute::Serve(http::StreamExchange& exchange) {
  return scene_package_import_detail::ServeImport(frame_, packages_, preferences_, max_bytes_, exchange);
}

}  // namespace talveron::server::simapi
