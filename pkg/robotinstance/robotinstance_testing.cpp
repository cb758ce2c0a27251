/*
 * Builds the fixtures that robot instance tests share: an instance document and a bundle manifest,
 * each as YAML text and as a record, plus helpers that put state files and bundle folders on disk.
 * The two forms of a document are written out by hand and independently, so a test can check the
 * reader against the record. A value changed in one form must therefore be changed in the other.
 * WriteBundle takes a manifest record, such as the one from TestManifest, and creates a folder
 * that matches it.
 */
#include "pkg/robotinstance/robotinstance_testing.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "pkg/robotinstance/api_version.h"

namespace talveron::robotinstance {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  // A stream that fails to open yields no characters, so a missing file and an empty one both give
  // "". Binary mode keeps line breaks as stored, which exact text comparisons need.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteStateFile(const fs::path& instance_directory, const State& state) {
  // The location is spelled out here and must stay in step with StatePath, or ReadState will not
  // find the file. Revision and times are stored exactly as the test set them.
  WriteFile(instance_directory / "run" / "state.json", EncodeState(state));
}

std::string InstanceText() {
  // Only the API version comes from a constant, so the text follows a version change; the nesting
  // of the rest depends on the leading spaces in each literal.
  return "apiVersion: " + std::string(kManifestAPIVersion) +
         "\n"
         "kind: RobotInstance\n"
         "metadata:\n"
         "  name: inst-1\n"
         "spec:\n"
         "  bundle: /opt/bundles/arm\n"
         "  robot:\n"
         "    id: arm-1\n"
         "    displayName: Arm One\n"
         "    model: arm\n"
         "    backend: fake\n"
         "    backendProfile: fake-v1\n"
         "    firmwareProfile: fw-1\n"
         "  abilityFramework:\n"
         "    endpoint: http://127.0.0.1:9400\n"
         "  talveronServer:\n"
         "    websocketURL: ws://127.0.0.1:8081/ws/pilot\n"
         "    httpURL: http://127.0.0.1:8080\n"
         "    accessToken: pilot_secret\n"
         "  pilot:\n"
         "    id: pilot-arm-1\n";
}

Config InstanceConfig() {
  Config c;
  c.api_version = std::string(kManifestAPIVersion);
  c.kind = "RobotInstance";
  c.metadata.name = "inst-1";
  c.body.bundle = "/opt/bundles/arm";
  c.body.robot.id = "arm-1";
  c.body.robot.display_name = "Arm One";
  c.body.robot.model = "arm";
  c.body.robot.backend = "fake";
  c.body.robot.backend_profile = "fake-v1";
  c.body.robot.firmware_profile = "fw-1";
  // InstanceText mentions neither options nor the listen address set below, so the record equals
  // the parsed text only when reading fills in these same values.
  c.body.robot.options = core::Json::object();
  c.body.ability_framework.endpoint = "http://127.0.0.1:9400";
  c.body.ability_framework.listen_address = "127.0.0.1";
  c.body.talveron_server.websocket_url = "ws://127.0.0.1:8081/ws/pilot";
  c.body.talveron_server.http_url = "http://127.0.0.1:8080";
  c.body.talveron_server.access_token = "pilot_secret";
  c.body.pilot.id = "pilot-arm-1";
  return c;
}

std::string ManifestText() {
  // Lists one backend profile and one ability, the smallest content that still exercises both
  // lists.
  return "apiVersion: " + std::string(kManifestAPIVersion) +
         "\n"
         "kind: RobotRuntimeBundle\n"
         "metadata:\n"
         "  name: arm\n"
         "  version: 1.0.0\n"
         "spec:\n"
         "  robot:\n"
         "    model: arm\n"
         "    sdkPackage: arm_sdk\n"
         "    backendProfiles:\n"
         "      - backend: fake\n"
         "        profile: fake-v1\n"
         "  artifacts:\n"
         "    instanceLauncher: bin/talveron-robot-instance\n"
         "    abilityFramework: bin/ability-framework\n"
         "    pilot: bin/talveron-pilot\n"
         "    robotSkillSDK: sdk/robot_skill_sdk.whl\n"
         "    pythonExecutable: python/bin/python3\n"
         "    abilities:\n"
         "      - role: arm\n"
         "        template: arm-template\n"
         "        abilityName: ArmAbility\n"
         "        file: abilities/arm.zip\n"
         "  templates:\n"
         "    robotDeployment: templates/robot-deployment.yaml.tmpl\n"
         "    abilityFramework: templates/ability-framework.yaml.tmpl\n";
}

Manifest TestManifest() {
  Manifest m;
  m.api_version = std::string(kManifestAPIVersion);
  m.kind = "RobotRuntimeBundle";
  m.metadata.name = "arm";
  m.metadata.version = "1.0.0";
  m.body.robot.model = "arm";
  m.body.robot.sdk_package = "arm_sdk";
  m.body.robot.backend_profiles = {{"fake", "fake-v1"}};
  m.body.artifacts.instance_launcher = "bin/talveron-robot-instance";
  m.body.artifacts.ability_framework = "bin/ability-framework";
  m.body.artifacts.pilot = "bin/talveron-pilot";
  m.body.artifacts.robot_skill_sdk = "sdk/robot_skill_sdk.whl";
  m.body.artifacts.python_executable = "python/bin/python3";
  // Filled by position in the order role, template, ability name, file, the same order as in
  // ManifestText. All are strings, so a changed member order would still compile but mix up the
  // values.
  m.body.artifacts.abilities = {{"arm", "arm-template", "ArmAbility", "abilities/arm.zip"}};
  m.body.templates.robot_deployment = "templates/robot-deployment.yaml.tmpl";
  m.body.templates.ability_framework = "templates/ability-framework.yaml.tmpl";
  return m;
}

void WriteBundle(const fs::path& root, const Manifest& manifest) {
  auto text = EncodeManifest(manifest);
  // There is no result to return, so a manifest that cannot be encoded ends the test with an
  // exception before any file is written.
  if (!text) throw std::runtime_error(text.error().Message());
  WriteFile(root / "bundle.yaml", *text);
  // Each file holds its own path, for example "content of abilities/arm.zip", so different files
  // have different contents. They are placeholders, not real archives or programs.
  for (const auto& rel : ReferencedFiles(manifest)) WriteFile(root / rel, "content of " + rel);
}

}  // namespace talveron::robotinstance
