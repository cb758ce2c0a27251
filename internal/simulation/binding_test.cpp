/*
 * Checks the path from manifest text to a runtime's final environment. Manifests are built by
 * helpers, altered by text replacement, parsed, and turned into bindings whose client and launch
 * plan are compared with exact values. Scoped environment variables must be set before a binding
 * is made, because the plan reads the process environment at that moment. The environment merge is
 * fed a separate fixed map, so its results do not depend on the machine running the tests.
 */
#include "internal/simulation/binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/http_client.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/simulation_testing.h"

namespace talveron::simulation {
namespace {

using ::testing::Contains;
using testing::Edit;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::PackManifest;
using testing::ProcessManifest;
using testing::ScopedEnv;

// A parse failure is recorded as a test failure and an empty record is returned, so the calling
// test goes on without dereferencing an error.
RuntimeInstallation Load(const std::string& text) {
  auto r = ParseRuntimeInstallation(text, "/m.yaml");
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : RuntimeInstallation{};
}

TEST(Binding, ProcessInstallationGetsLaunchSpec) {
  // Must be in place before Binding runs: the manifest maps MUJOCO_GL to this variable, and its
  // value is copied into the plan as "MUJOCO_GL=egl".
  ScopedEnv gl("TALVERON_MUJOCO_GL", "egl");
  auto b = Binding(Load(ProcessManifest("dev-x")));
  EXPECT_EQ(b.installation_id, "dev-x");
  EXPECT_EQ(b.profile.runtime_profile_id, "dev-profile");
  auto* client = dynamic_cast<HTTPRuntimeClient*>(b.client.get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->endpoint(), "http://127.0.0.1:18090");
  ASSERT_TRUE(b.launch);
  EXPECT_EQ(b.launch->command, "/srv/runtime/bin/run");
  EXPECT_THAT(b.launch->args, ElementsAre("--serve"));
  EXPECT_EQ(b.launch->dir, "/srv/runtime");
  EXPECT_THAT(b.launch->env, ElementsAre("MUJOCO_GL=egl"));
}

TEST(Binding, UnsetOrEmptyReferencePassesNothing) {
  // Covers both an unset variable and one set to the empty string; neither may produce an entry
  // such as "MUJOCO_GL=".
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv gl("TALVERON_MUJOCO_GL", value);
    auto b = Binding(Load(ProcessManifest("dev-x")));
    ASSERT_TRUE(b.launch);
    EXPECT_THAT(b.launch->env, IsEmpty());
  }
}

TEST(Binding, RuntimePackEnvironmentIsSorted) {
  auto b = Binding(Load(PackManifest("pack-x", "http://127.0.0.1:8090")));
  ASSERT_TRUE(b.launch);
  EXPECT_EQ(b.launch->command, "/opt/packs/native/env/bin/plugin-mujoco");
  EXPECT_THAT(b.launch->args, IsEmpty());
  EXPECT_EQ(b.launch->dir, "/opt/packs/native/env");
  // ElementsAre compares order as well, so this fails if the content and endpoint entries are
  // joined without the final sort.
  EXPECT_THAT(b.launch->env, ElementsAre("MUJOCO_ASSET_ROOT=/opt/packs/native/assets", "MUJOCO_GL=glfw",
                                         "PLUGIN_MUJOCO_HOST=127.0.0.1", "PLUGIN_MUJOCO_PORT=8090"));
  EXPECT_THAT(b.launch->named_server_variables, IsEmpty());
}

TEST(Binding, NoLauncherForRemoteContainerFailedOrDisabled) {
  std::string base = ProcessManifest("dev-x");
  ScopedEnv unset("TALVERON_SIM_TEST_UNSET", std::nullopt);
  // Each text breaks one condition for a launch plan: two launch modes the server does not start,
  // a working folder that refers to an unset variable, and a disabled installation. The unset
  // variable must still parse, since Load expects success; it is the record's diagnostic that
  // withholds the plan. The client is expected in all four cases.
  for (const auto& text : {Edit(base, "launch_mode: process", "launch_mode: remote"),
                           Edit(base, "launch_mode: process", "launch_mode: container\nimage: i"),
                           Edit(base, "workdir: /srv/runtime", "workdir: ${TALVERON_SIM_TEST_UNSET}"),
                           Edit(base, "enabled: true", "enabled: false")}) {
    auto b = Binding(Load(text));
    EXPECT_NE(b.client, nullptr);
    EXPECT_FALSE(b.launch) << text;
  }
}

TEST(RuntimeEndpointEnvironment, HostAndPort) {
  // The brackets belong to the URL syntax for an IPv6 address and must not reach the host value.
  EXPECT_THAT(RuntimeEndpointEnvironment("http://[::1]:8090"),
              ElementsAre("PLUGIN_MUJOCO_HOST=::1", "PLUGIN_MUJOCO_PORT=8090"));
  // A missing port gives an empty list rather than a host entry on its own.
  EXPECT_THAT(RuntimeEndpointEnvironment("http://localhost"), IsEmpty());
  EXPECT_THAT(RuntimeEndpointEnvironment("not a url"), IsEmpty());
}

TEST(RuntimeProcessEnvironment, ServerSecretsOnlyWhenNamed) {
  // Stands in for the server's environment: one ordinary variable, three secrets, and a MUJOCO_GL
  // value that collides with the plan's entry.
  const std::map<std::string, std::string> server = {
      {"PATH", "/usr/bin"},
      {"TALVERON_ADMIN_PASSWORD", "admin-secret"},
      {"TALVERON_LLM_API_KEY_OPENAI", "sk-1"},
      {"TALVERON_LLM_API_KEY_CLAUDE", "sk-2"},
      {"TALVERON_MUJOCO_GL", "egl"},
      {"MUJOCO_GL", "server-value"},
  };
  {
    ScopedEnv gl("TALVERON_MUJOCO_GL", "egl");
    auto b = Binding(Load(ProcessManifest("dev-x")));
    ASSERT_TRUE(b.launch);
    auto env = RuntimeProcessEnvironment(server, *b.launch);
    // The three secrets are gone, and "egl" from the plan has replaced "server-value".
    // TALVERON_MUJOCO_GL stays because it is not a secret, despite sharing the prefix.
    EXPECT_THAT(env, ElementsAre("MUJOCO_GL=egl", "PATH=/usr/bin", "TALVERON_MUJOCO_GL=egl"));
  }
  {
    // A manifest that names one key and the password gets those two only.
    ScopedEnv key("TALVERON_LLM_API_KEY_OPENAI", "sk-1");
    ScopedEnv pw("TALVERON_ADMIN_PASSWORD", "admin-secret");
    // Swaps the manifest's only reference for two that point at secrets, leaving the second model
    // key unnamed.
    auto text = Edit(ProcessManifest("dev-x"), "  MUJOCO_GL: TALVERON_MUJOCO_GL\n",
                     "  OPENAI_API_KEY: TALVERON_LLM_API_KEY_OPENAI\n  ADMIN: TALVERON_ADMIN_PASSWORD\n");
    auto b = Binding(Load(text));
    ASSERT_TRUE(b.launch);
    auto env = RuntimeProcessEnvironment(server, *b.launch);
    EXPECT_THAT(env, Contains("OPENAI_API_KEY=sk-1"));
    EXPECT_THAT(env, Contains("ADMIN=admin-secret"));
    // A named secret arrives twice: under the name the manifest chose, through the plan, and under
    // its server name, because naming it lifts the filter.
    EXPECT_THAT(env, Contains("TALVERON_LLM_API_KEY_OPENAI=sk-1"));
    EXPECT_THAT(env, Contains("TALVERON_ADMIN_PASSWORD=admin-secret"));
    EXPECT_THAT(env, Not(Contains("TALVERON_LLM_API_KEY_CLAUDE=sk-2")));
  }
  {
    // A runtime pack names nothing: no secret reaches it.
    auto b = Binding(Load(PackManifest("pack-x", "http://127.0.0.1:8090")));
    auto env = RuntimeProcessEnvironment(server, *b.launch);
    for (const auto& entry : env) EXPECT_FALSE(entry.starts_with("TALVERON_LLM_API_KEY_")) << entry;
    EXPECT_THAT(env, Not(Contains("TALVERON_ADMIN_PASSWORD=admin-secret")));
    EXPECT_THAT(env, Contains("MUJOCO_GL=glfw"));  // the plan's entry replaces the server's
  }
}

TEST(IsServerSecret, Names) {
  EXPECT_TRUE(IsServerSecret("TALVERON_ADMIN_PASSWORD"));
  EXPECT_TRUE(IsServerSecret("TALVERON_LLM_API_KEY_X"));
  // The prefix includes the final underscore, so the bare name does not match.
  EXPECT_FALSE(IsServerSecret("TALVERON_LLM_API_KEY"));
  EXPECT_FALSE(IsServerSecret("TALVERON_MUJOCO_WORKDIR"));
  // Matching is case-sensitive.
  EXPECT_FALSE(IsServerSecret("talveron_admin_password"));
}

}  // namespace
}  // namespace talveron::simulation
