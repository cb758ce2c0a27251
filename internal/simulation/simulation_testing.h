// Test helpers of the simulation package: temporary folders, scoped
// environment variables, manifest texts and the fake simulation runtime
// (testing/fake-sim-runtime) started as a child process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::simulation::testing {

// A fresh folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes name (relative to the folder) and returns its path.
  std::filesystem::path Write(std::string_view name, std::string_view text) const;
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object and restores the earlier value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A valid schema 1 manifest of a process runtime with the given id, a
// comment line above "enabled: true"; extra lines are appended.
std::string ProcessManifest(std::string_view installation_id, std::string_view extra = "");

// text with the first occurrence of from replaced by to; a test failure
// when from does not occur.
std::string Edit(std::string text, std::string_view from, std::string_view to);

// A valid schema 2 (runtime pack) manifest with the given endpoint.
std::string PackManifest(std::string_view installation_id, std::string_view endpoint);

// Writes a small valid runtime pack under root: its files (wheels, a
// wheelhouse, a lock, a scene catalog with a resource, a licence, a file
// only verified, a smoke request) and runtime-pack.yaml with their digests.
// Returns the YAML, whose lines tests edit and write again; every file path
// in it is written as "path: <p>" and every digest as "sha256: <hex>".
std::string WriteRuntimePack(const std::filesystem::path& root);

// The fake simulation runtime, listening on a free loopback port until
// destroyed.
class FakeRuntime {
 public:
  // script: the JSON text of a script file ("" for none).
  static core::Result<std::unique_ptr<FakeRuntime>> Start(std::string_view script = "");
  ~FakeRuntime();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string endpoint() const;

  // Control routes.
  core::Status Script(std::string_view script_json) const;
  core::Status Reset() const;
  core::Status Restart() const;
  // Merges the keys of fields_json (an object) into a running instance of
  // the fake, for example {"state": "running"}.
  core::Status SetInstance(std::string_view instance_id, std::string_view fields_json) const;
  // The request log: a JSON list of {method, path, query, headers, body}.
  core::Result<core::Json> Requests() const;
  core::Status ClearRequests() const;
  // The streams the client ended, once count have (or after ten seconds):
  // a JSON list of {path, code}.
  core::Result<core::Json> StreamEnds(int count) const;

 private:
  struct Impl;
  FakeRuntime();
  core::Result<std::string> Control(const char* method, std::string_view path, std::string_view body) const;

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace talveron::simulation::testing
