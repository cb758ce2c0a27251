#include "internal/simulation/simulation_testing.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/ports/process/process.h"
#include "internal/ports/process/process_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"

#ifndef TALVERON_SIM_PYTHON3
#define TALVERON_SIM_PYTHON3 "python3"
#endif
#ifndef TALVERON_FAKE_SIM_RUNTIME
// The fallback is a relative path, so it depends on the working directory in which the interpreter
// starts.
#define TALVERON_FAKE_SIM_RUNTIME "testing/fake-sim-runtime/fake_sim_runtime.py"
#endif

namespace talveron::simulation::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talveron-sim-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, hence the writable string. A constructor has
  // no status to return, so failure ends the test program.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not report failures by throwing, which matters in a destructor,
  // where an escaping exception would end the program.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(std::string_view name, std::string_view text) const {
  // name may contain subdirectories, which are created as needed. An absolute name would replace
  // path_ altogether, as operator/ does for paths.
  std::filesystem::path p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // The stream is closed on return, so the text has been flushed by the time the caller uses the
  // path.
  out << text;
  return p;
}

std::string TempDir::Read(std::string_view name) const {
  // A missing file reads as an empty string, so a test cannot tell it from an empty file by this
  // result.
  std::ifstream in(path_ / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks the old value up through name_, because the parameter has been moved from. name_ must
// therefore be declared before old_ in the class. The lookup also has to come before the change,
// and a value of nullopt removes the variable for the scope.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(core::env::Lookup(name_)) {
  if (value) {
    (void)core::env::Set(name_, *value);  // test set-up; a failure shows in the test's checks
  } else {
    (void)core::env::Unset(name_);
  }
}

// A variable that was absent before is removed, not set to empty. Scopes for the same name must
// end in reverse order, as local objects do.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    (void)core::env::Set(name_, *old_);  // restoring; nothing to report to
  } else {
    (void)core::env::Unset(name_);
  }
}

// extra lands after the last key, so it must consist of whole top-level YAML lines; an empty
// string adds nothing.
std::string ProcessManifest(std::string_view installation_id, std::string_view extra) {
  return fmt::format(R"(schema_version: 1
installation_id: {}
profile:
  runtime_profile_id: dev-profile
  name: Dev
  engine: mujoco
  loader: native
  api_version: v1
  capabilities:
    viewer: true
    viewer_camera_modes: [free]
launch_mode: process
endpoint: http://127.0.0.1:18090/
workdir: /srv/runtime
command:
  - /srv/runtime/bin/run
  - --serve
environment_refs:
  MUJOCO_GL: TALVERON_MUJOCO_GL
hardware_requirements:
  cpu: x86_64
# Switched off by the operator when the lab's GPU is busy.
enabled: true
installed_version: "1.0"
{})",
                     installation_id, extra);
}

// Replaces the first occurrence only. A missing from text marks the test as failed but returns the
// input unchanged, so a stale pattern cannot pass unnoticed as a successful edit.
std::string Edit(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no \"" << from << "\" in the text";
    return text;
  }
  text.replace(at, from.size(), to);
  return text;
}

// The endpoint is quoted so that an empty argument stays an empty string in YAML instead of
// becoming null.
std::string PackManifest(std::string_view installation_id, std::string_view endpoint) {
  return fmt::format(R"(schema_version: 2
installation_id: {}
profile:
  runtime_profile_id: native-mujoco
  name: Native MuJoCo
  engine: mujoco
  loader: native
  api_version: v1
pack_id: native-mujoco
pack_version: 1.2.3
runner: native-mujoco
launch_mode: process
environment_path: /opt/packs/native/env
pack_path: /opt/packs/native/pack
content_refs:
  mujoco_assets: /opt/packs/native/assets
accepted_licenses: [apache-2.0]
endpoint: "{}"
workdir: /ignored
command: [ignored]
environment_refs:
  X: TALVERON_X
enabled: true
)",
                     installation_id, endpoint);
}

// Writes the files first, then a manifest listing their digests, and returns the manifest text.
// root need not exist, since the parent directories are created on the way.
std::string WriteRuntimePack(const std::filesystem::path& root) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"requirements.lock", "mujoco==3.1.6 --hash=sha256:00\n"},
      {"wheels/plugin_mujoco-1.2.3-py3-none-any.whl", "runtime wheel"},
      {"wheelhouse/mujoco-3.1.6-cp311-linux_x86_64.whl", "dependency wheel"},
      {"scenes/catalog.yaml", "scenes: []\n"},
      {"scenes/models/box.xml", "<mujoco/>\n"},
      {"licenses/LICENSE", "Apache License 2.0\n"},
      {"checks/SHA256SUMS", "checked only\n"},
      {"smoke/request.json", R"({"request_id": "smoke-1", "headless": true})"},
  };
  std::map<std::string, std::string> digest;
  for (const auto& [path, bytes] : files) {
    std::filesystem::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary | std::ios::trunc) << bytes;
    // Hashes the same bytes that were written, so changing a text in the list keeps file and
    // manifest in step.
    digest[path] = core::Sha256Hex(bytes);
  }
  // Doubled braces print as single ones, giving {path: ..., sha256: ...}. The path must match an
  // entry of files exactly; an unknown one would yield an empty digest through operator[].
  auto entry = [&](const std::string& path) { return fmt::format("{{path: {}, sha256: {}}}", path, digest[path]); };
  std::string yaml = fmt::format(R"(schema_version: 1
pack_id: native-mujoco
pack_version: 1.2.3
profile:
  runtime_profile_id: mujoco-native
  name: Native MuJoCo
  engine: mujoco
  loader: native
  api_version: v1
  scene_kinds: [tabletop]
  capabilities:
    viewer: true
    viewer_camera_modes: [free]
    scene_step: true
runner: native-mujoco
python_version: "3.11"
endpoint: http://127.0.0.1:18090
hardware_requirements:
  gpu: optional
requirements_lock: {}
wheels:
  - {}
wheelhouse:
  - {}
scene_catalog: {}
scene_resources:
  - {}
licenses:
  - {}
verification_files:
  - {}
smoke_scene_key: tabletop
smoke_request: {}
content_requirements:
  mujoco_assets:
    required: true
)",
                                 entry("requirements.lock"), entry("wheels/plugin_mujoco-1.2.3-py3-none-any.whl"),
                                 entry("wheelhouse/mujoco-3.1.6-cp311-linux_x86_64.whl"), entry("scenes/catalog.yaml"),
                                 entry("scenes/models/box.xml"), entry("licenses/LICENSE"), entry("checks/SHA256SUMS"),
                                 entry("smoke/request.json"));
  // The format arguments above fill the placeholders by position, so a new entry must be inserted
  // at the same place in both the template and the argument list.
  std::ofstream(root / "runtime-pack.yaml", std::ios::binary | std::ios::trunc) << yaml;
  return yaml;
}

struct FakeRuntime::Impl {
  std::shared_ptr<ports::process::Tree> tree;
  std::unique_ptr<TempDir> dir;
};

FakeRuntime::FakeRuntime() : impl_(std::make_unique<Impl>()) {}

FakeRuntime::~FakeRuntime() {
  // tree is null when Start failed before the launch. Killing and waiting happen here, before the
  // members are destroyed, so the directory with the script outlives the process.
  if (impl_->tree) {
    (void)impl_->tree->Kill();  // the stand-in ends with the test
    (void)impl_->tree->Wait(core::Context::Background());
  }
}

core::Result<std::unique_ptr<FakeRuntime>> FakeRuntime::Start(std::string_view script) {
  std::unique_ptr<FakeRuntime> fake(new FakeRuntime());
  fake->impl_->dir = std::make_unique<TempDir>();
  ports::process::Command cmd;
  cmd.path = TALVERON_SIM_PYTHON3;
  // Port 0 asks for any free port, which lets several fakes run side by side; the real number is
  // read from the first line.
  cmd.args = {TALVERON_FAKE_SIM_RUNTIME, "--port", "0"};
  if (!script.empty()) {
    auto path = fake->impl_->dir->Write("script.json", script);
    cmd.args.push_back("--script");
    cmd.args.push_back(path.string());
  }
  // The first line says where it listens; it comes once the socket is bound.
  auto started = ports::process::StartReadingFirstLine(std::move(cmd));
  if (!started) return core::Fail(started.error());
  // Stored before the line is examined, so that the failure return below still lets the destructor
  // kill the child.
  fake->impl_->tree = started->tree;
  const std::string& line = started->first_line;
  size_t colon = line.rfind(':');
  if (colon == std::string::npos) return core::Fail("the fake runtime did not start: " + line);
  fake->port_ = std::atoi(line.c_str() + colon + 1);
  return fake;
}

std::string FakeRuntime::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

namespace {
// libcurl may call this several times for one response, so it appends. Returning fewer bytes than
// it was given would make libcurl abort the transfer.
size_t Collect(char* buf, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(buf, size * n);
  return size * n;
}
}  // namespace

// Uses a new handle for each call, so no connection or option carries over. Only status 200 counts
// as success; even a 204 comes back as a failure, with the response body in the message.
core::Result<std::string> FakeRuntime::Control(const char* method, std::string_view path, std::string_view body) const {
  CURL* easy = curl_easy_init();
  if (!easy) return core::Fail("curl_easy_init failed");
  std::string url = endpoint() + std::string(path);
  std::string out;
  // libcurl does not copy POSTFIELDS, so this string must live until the transfer is over. The
  // copy also supplies the terminator a string_view may lack.
  std::string data(body);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Stops libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy overrides variables such as http_proxy, so the request goes straight to the
  // loopback address.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  // Setting POSTFIELDS implies POST, but the custom method above still decides the verb sent. With
  // no body the option is left alone.
  if (!data.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
  }
  CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Frees the handle before the checks, so neither failure return leaks it. The status had to be
  // read first, and curl_easy_strerror needs no handle.
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) return core::Fail(fmt::format("control {} {}: {}", method, path, curl_easy_strerror(rc)));
  if (status != 200) return core::Fail(fmt::format("control {} {}: status {}: {}", method, path, status, out));
  return out;
}

core::Status FakeRuntime::Script(std::string_view script_json) const {
  auto r = Control("POST", "/_control/script", script_json);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// instance_id goes into the path without escaping, so it must hold only characters valid in a URL
// path segment.
core::Status FakeRuntime::SetInstance(std::string_view instance_id, std::string_view fields_json) const {
  auto r = Control("POST", "/_control/instances/" + std::string(instance_id), fields_json);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status FakeRuntime::Reset() const {
  auto r = Control("POST", "/_control/reset", "");
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// Sends a request and nothing more: the child process and port_ stay as they are, so endpoint()
// returns the same address afterwards.
core::Status FakeRuntime::Restart() const {
  auto r = Control("POST", "/_control/restart", R"({"mode":"state"})");
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<core::Json> FakeRuntime::Requests() const {
  auto r = Control("GET", "/_control/requests", "");
  if (!r) return core::Fail(r.error());
  return core::Parse(*r);
}

// The whole exchange, including any wait on the other side, is bound by the 30-second limit in
// Control.
core::Result<core::Json> FakeRuntime::StreamEnds(int count) const {
  auto r = Control("GET", "/_control/stream-ends?count=" + std::to_string(count), "");
  if (!r) return core::Fail(r.error());
  return core::Parse(*r);
}

core::Status FakeRuntime::ClearRequests() const {
  auto r = Control("DELETE", "/_control/requests", "");
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

}  // namespace talveron::simulation::testing
