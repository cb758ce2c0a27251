#include "internal/simulation/viewer_scene.h"

#include <gtest/gtest.h>

#include <string>

namespace talveron::simulation {
namespace {

TEST(ViewerSceneRoutesTest, IdsAreEscapedForTheirPlace) {
  struct Case {
    std::string project;
    std::string instance;
    std::string content;
    std::string pose;
  } cases[] = {
      {"p1", "inst-1.a_b~c", "/api/v1/projects/p1/simulation/instances/inst-1.a_b~c/viewer-scene/content",
       "/ws/simulation-stream?kind=pose&project_id=p1&instance_id=inst-1.a_b~c"},
      {"a b", "i/1", "/api/v1/projects/a%20b/simulation/instances/i%2F1/viewer-scene/content",
       "/ws/simulation-stream?kind=pose&project_id=a+b&instance_id=i%2F1"},
      {"p+q&r", "x?y#z=%", "/api/v1/projects/p+q&r/simulation/instances/x%3Fy%23z=%25/viewer-scene/content",
       "/ws/simulation-stream?kind=pose&project_id=p%2Bq%26r&instance_id=x%3Fy%23z%3D%25"},
      {"项目", "", "/api/v1/projects/%E9%A1%B9%E7%9B%AE/simulation/instances//viewer-scene/content",
       "/ws/simulation-stream?kind=pose&project_id=%E9%A1%B9%E7%9B%AE&instance_id="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + " " + c.instance);
    EXPECT_EQ(ViewerSceneContentRoute(c.project, c.instance), c.content);
    EXPECT_EQ(ScenePoseStreamRoute(c.project, c.instance), c.pose);
  }
}

}  // namespace
}  // namespace talveron::simulation
