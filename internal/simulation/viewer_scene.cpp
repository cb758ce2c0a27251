/*
 * Serves the viewer data of a project's active instance: its scene description, its content and
 * its pose stream address. Each relay operation first goes through Active, which finds the
 * instance and casts its client to the viewer interface, and only then calls that client.
 * GetViewerScene alone goes on to compare generations and to overwrite both addresses with routes
 * built from the escaped ids. Between calls the relay holds nothing but its dependency pointers.
 */
#include "internal/simulation/viewer_scene.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "internal/simulation/active_instance.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/http_client.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/registry.h"

namespace talveron::simulation {

namespace {
namespace viewer_scene_detail {

constexpr const char* kNoViewer = "当前 Runtime 不提供 GLB Physics Viewer";
constexpr const char* kNoPoseStream = "当前 Runtime 不提供 Scene Pose Stream";

// A value as one URL query component: letters, digits and - . _ ~ stay, a
// space becomes "+", every other byte %XX (upper-case hex).
std::string EscapeQueryComponent(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Bytes are taken as unsigned char because isalnum is undefined for negative values and a
  // negative byte would index outside kHex. High half first, then low: "+" is 0x2B and becomes
  // "%2B", which keeps it distinct from an escaped space.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace viewer_scene_detail
}  // namespace

std::string ViewerSceneContentRoute(const std::string& project_id, const std::string& instance_id) {
  return "/api/v1/projects/" + EscapePathSegment(project_id) + "/simulation/instances/" +
         EscapePathSegment(instance_id) + "/viewer-scene/content";
}

std::string ScenePoseStreamRoute(const std::string& project_id, const std::string& instance_id) {
  using viewer_scene_detail::EscapeQueryComponent;
  return "/ws/simulation-stream?kind=pose&project_id=" + EscapeQueryComponent(project_id) +
         "&instance_id=" + EscapeQueryComponent(instance_id);
}

core::Result<ViewerSceneRelay::ActiveViewer> ViewerSceneRelay::Active(const std::string& project_id,
                                                                      const std::string& instance_id,
                                                                      const char* unsupported) const {
  auto active = FindActiveInstance(*deps_.states, *deps_.lifecycle, *deps_.registry, project_id, instance_id);
  if (!active) return core::Fail(active.error());
  // The cast also gives null for a null client, so a binding without one ends in the same
  // ErrNotFound. The caller's text tells which feature was asked for.
  const auto* viewer = dynamic_cast<const RuntimeViewerSceneClient*>(active->binding.client.get());
  if (viewer == nullptr) return core::Fail(WrapSentinel(ErrNotFound, unsupported));
  // viewer points into the object that binding.client owns, so both travel together; keeping the
  // pointer without the binding could leave it dangling. Moving the binding does not move the
  // client itself.
  return ActiveViewer{std::move(active->state), std::move(active->binding), viewer};
}

core::Result<ViewerScene> ViewerSceneRelay::GetViewerScene(const core::Context& ctx, const std::string& project_id,
                                                           const std::string& instance_id) {
  auto active = Active(project_id, instance_id, viewer_scene_detail::kNoViewer);
  if (!active) return core::Fail(active.error());
  auto scene = active->viewer->GetViewerScene(ctx, active->state.instance_id);
  if (!scene) return core::Fail(scene.error());
  // A description of another generation would mix two scenes' addresses.
  if (!active->state.last_instance || scene->generation != active->state.last_instance->generation) {
    // A state without a last instance ends here too, tested first so that the empty value is never
    // dereferenced. A description of generation 3 against a recorded 4 is refused.
    return core::Fail(WrapSentinel(ErrConflict, "Viewer Scene generation 已失效"));
  }
  // Both addresses must be replaced before returning, or the browser would receive ones it cannot
  // reach.
  scene->content_url = ViewerSceneContentRoute(project_id, instance_id);
  scene->pose_stream_url = ScenePoseStreamRoute(project_id, instance_id);
  return scene;
}

core::Result<ViewerSceneContent> ViewerSceneRelay::GetViewerSceneContent(const core::Context& ctx,
                                                                         const std::string& project_id,
                                                                         const std::string& instance_id) {
  auto active = Active(project_id, instance_id, viewer_scene_detail::kNoViewer);
  if (!active) return core::Fail(active.error());
  return active->viewer->GetViewerSceneContent(ctx, active->state.instance_id);
}

core::Result<std::string> ViewerSceneRelay::ScenePoseURL(const std::string& project_id,
                                                         const std::string& instance_id) {
  auto active = Active(project_id, instance_id, viewer_scene_detail::kNoPoseStream);
  if (!active) return core::Fail(active.error());
  return active->viewer->ScenePoseURL(active->state.instance_id);
}

}  // namespace talveron::simulation
