/*
 * Builds small runtime packs on disk for tests and packs them, or entries described as JSON, into
 * archives. The pack writer puts down its files first, keeps the SHA-256 of the bytes it wrote,
 * and writes the manifest that quotes those digests last. Archives come from child processes: tar
 * for a real folder, the Python script for a layout. Both go through one helper that turns a
 * non-zero exit into a failed Status carrying the tool's output.
 */
#include "cmd/talveron/runtime_pack_testing.h"

#include <algorithm>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "cmd/talveron/program_testing.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"

#if !defined(TALVERON_PACK_ARCHIVE_SCRIPT) || !defined(TALVERON_PACK_TEST_PYTHON3)
#error "TALVERON_PACK_ARCHIVE_SCRIPT and TALVERON_PACK_TEST_PYTHON3 must name the archive script and python3"
#endif

namespace talveron::cli::testing {

namespace runtime_pack_testing_detail {
namespace {

namespace fs = std::filesystem;

void Put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

core::Status RunTool(const std::string& program, std::vector<std::string> args, const fs::path& dir) {
  ProgramOptions o;
  o.binary = program;
  o.args = std::move(args);
  // tar starts the zstd program by name for --zstd, so a PATH is needed even when the tool itself
  // is given by its full path.
  o.env = {"PATH=/usr/bin:/bin"};
  o.dir = dir.string();
  const RunResult r = Run(o);
  if (r.status != 0) return core::Fail(fmt::format("{} failed ({}): {}{}", program, r.status, r.out, r.err));
  return core::Ok();
}

}  // namespace
}  // namespace runtime_pack_testing_detail

// Both ids are joined into the YAML without quotes, so they must be plain scalars that need no
// escaping. The profile id has to match the one in the manifest; WriteTestRuntimePack passes the
// same option to both.
std::string TestCatalogYAML(const std::string& scene_id, const std::string& profile_id) {
  return "schema_version: 1\ncatalog_version: \"pack\"\nentries:\n  - scene_id: " + scene_id +
         "\n    name: Pack scene\n    engine: mujoco\n    loader: native\n    source: native\n"
         "    compatible_runtime_profile: " +
         profile_id +
         "\n    versions:\n      - version: \"1.0.0\"\n        runtime_scene_key: tabletop\n        published: true\n"
         "        variants:\n          - variant_id: default\n            name: 默认环境\n"
         "            kind: environment_config\n";
}

std::string WriteTestRuntimePack(const std::filesystem::path& root, const TestPackOptions& o) {
  using namespace runtime_pack_testing_detail;
  // The version is part of both the wheel's name and its bytes, so packs of two versions differ in
  // the wheel's path and in its digest.
  const std::string wheel = "wheels/plugin_mujoco-" + o.pack_version + "-py3-none-any.whl";
  std::vector<std::pair<std::string, std::string>> files = {
      {"requirements.lock", "mujoco==3.1.6\n"},
      {wheel, "runtime wheel " + o.pack_version},
      {"wheelhouse/mujoco-3.1.6-cp311-linux_x86_64.whl", "dependency wheel"},
      {"scenes/catalog.yaml", TestCatalogYAML(o.scene_id, o.profile_id)},
      {"scenes/models/box.xml", "<mujoco/>\n"},
      {"licenses/LICENSE", "Apache License 2.0\n"},
      {"checks/SHA256SUMS", "checked only\n"},
      {"smoke/request.json", R"({"request_id": "pack-smoke-1", "headless": true, "seed": 3})"},
  };
  // Extras follow the fixed files, so an extra that reuses a fixed path wins both on disk and in
  // the digest map, and the two stay in step.
  for (const auto& extra : o.extra_resources) files.push_back(extra);
  std::map<std::string, std::string> digest;
  for (const auto& [path, bytes] : files) {
    Put(root / path, bytes);
    digest[path] = core::Sha256Hex(bytes);
  }
  // Gives an inline YAML mapping such as {path: licenses/LICENSE, sha256: ...}; the doubled braces
  // are fmt's escape for one literal brace. The path must be one of those written above, since the
  // map lookup would quietly add an empty digest for another.
  auto entry = [&](const std::string& path) { return fmt::format("{{path: {}, sha256: {}}}", path, digest[path]); };
  // Every item ends with its own newline because the template puts "licenses:" directly behind
  // this block's placeholder.
  std::string resources = "  - " + entry("scenes/models/box.xml") + "\n";
  for (const auto& extra : o.extra_resources) resources += "  - " + entry(extra.first) + "\n";
  std::string yaml =
      fmt::format(R"(schema_version: 1
pack_id: {}
pack_version: {}
profile:
  runtime_profile_id: {}
  name: Native MuJoCo
  engine: mujoco
  loader: native
  api_version: v1
  scene_kinds: [scene_document]
  capabilities:
    viewer: true
    viewer_camera_modes: [free]
    scene_step: true
runner: {}
python_version: "3.11"
endpoint: {}
hardware_requirements:
  gpu: optional
requirements_lock: {}
wheels:
  - {}
wheelhouse:
  - {}
scene_catalog: {}
scene_resources:
{}licenses:
  - {}
verification_files:
  - {}
smoke_scene_key: tabletop
smoke_request: {}
)",
                  o.pack_id, o.pack_version, o.profile_id, o.runner, o.endpoint, entry("requirements.lock"),
                  entry(wheel), entry("wheelhouse/mujoco-3.1.6-cp311-linux_x86_64.whl"), entry("scenes/catalog.yaml"),
                  resources, entry("licenses/LICENSE"), entry("checks/SHA256SUMS"), entry("smoke/request.json"));
  // The key is left out altogether when the option is empty, which lets a test make a pack without
  // content requirements.
  if (!o.content_requirements.empty()) yaml += "content_requirements:\n" + o.content_requirements;
  Put(root / "runtime-pack.yaml", yaml);
  return yaml;
}

core::Status ZstdPackArchive(const std::filesystem::path& dir, const std::filesystem::path& out) {
  using namespace runtime_pack_testing_detail;
  // The order of a directory iterator is unspecified; sorting gives tar the same order of
  // top-level names on every run. Passing names instead of "." also keeps "./" off the front of
  // the entries.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> args = {"--zstd", "-cf", out.string(), "-C", dir.string()};
  args.insert(args.end(), names.begin(), names.end());
  return RunTool("/usr/bin/tar", std::move(args), dir);
}

core::Status WritePackArchive(const std::string& layout, const std::filesystem::path& out) {
  return WritePackArchives({{layout, out}});
}

core::Status WritePackArchives(const std::vector<std::pair<std::string, std::filesystem::path>>& archives) {
  using namespace runtime_pack_testing_detail;
  // Without this return, archives.front() below would be undefined for an empty list.
  if (archives.empty()) return core::Ok();
  std::vector<std::string> args = {TALVERON_PACK_ARCHIVE_SCRIPT};
  std::vector<fs::path> layout_files;
  // The script takes its arguments in pairs, layout file then archive. For the outputs a.tar and
  // b.tar they are a.tar.layout.json, a.tar, b.tar.layout.json, b.tar.
  for (const auto& [layout, out] : archives) {
    layout_files.push_back(out.string() + ".layout.json");
    Put(layout_files.back(), layout);
    args.push_back(layout_files.back().string());
    args.push_back(out.string());
  }
  // The working folder exists by now, because Put made it when it wrote the first layout file
  // beside the first archive.
  core::Status written = RunTool(TALVERON_PACK_TEST_PYTHON3, std::move(args), archives.front().second.parent_path());
  std::error_code ec;
  // The layouts go whether or not the script succeeded. The error_code overload keeps a failed
  // removal from throwing, so the caller still gets the script's own result.
  for (const auto& file : layout_files) fs::remove(file, ec);
  return written;
}

// An empty file still has a 64-digit digest, so an empty result can only mean that the read
// failed.
std::string FileSha256(const std::filesystem::path& path) {
  auto data = core::ReadFile(path);
  return data ? core::Sha256Hex(*data) : std::string();
}

}  // namespace talveron::cli::testing
