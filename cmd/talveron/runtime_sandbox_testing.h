// The tests of the runtime commands run the built talveron as a user runs
// it: in a sandbox whose HOME talveron init made, with a TMPDIR of its own,
// the fake uv first on PATH (its runner starts the fake simulation runtime,
// which notes its process ids and the requests it answered in the sandbox)
// and a free port for that runtime's endpoint. Here are that fixture and
// the file helpers those tests share.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/talveron/program_testing.h"
#include "cmd/talveron/runtime_pack_testing.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/sandbox_testing.h"

namespace talveron::cli::testing {

// Writes text to path, making the folders above it.
void Write(const std::filesystem::path& path, std::string_view text);

// The permission bits of path itself (a link is not followed); a failed
// lstat fails the test.
unsigned Mode(const std::filesystem::path& path);

// The names in dir, sorted; none when it cannot be read.
std::vector<std::string> Names(const std::filesystem::path& dir);

// One JSON value a line of file.
std::vector<nlohmann::json> JsonLines(const std::filesystem::path& file);

class RuntimeSandboxTest : public ::testing::Test {
 protected:
  // limit: how long each run of the program may take.
  explicit RuntimeSandboxTest(std::chrono::milliseconds limit = std::chrono::seconds(30)) : limit_(limit) {}

  // The sandbox, its TMPDIR and the free port, then talveron init.
  void SetUp() override;

  // HOME, PATH, TMPDIR and the fakes' logs, then MoreEnv().
  std::vector<std::string> Env() const;
  // The entries a suite adds to the environment.
  virtual std::vector<std::string> MoreEnv() const { return {}; }
  // talveron with args in the sandbox's work folder, in Env(); each entry of
  // extra_env takes the place of the one of its name.
  ProgramOptions Options(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) const;
  RunResult Run(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) const;

  // A pack folder under the sandbox and its zstd archive, with a sidecar
  // digest unless told otherwise; unless options name another endpoint
  // the pack serves on the test's port.
  std::filesystem::path MakePack(const std::string& name, TestPackOptions options, bool sidecar = true) const;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_.port()); }
  std::filesystem::path Pids() const { return box_->dir() / "pids.json"; }
  std::filesystem::path Requests() const { return box_->dir() / "requests.jsonl"; }
  std::filesystem::path Root() const { return box_->home() / ".talveron"; }
  std::filesystem::path Runtimes() const { return Root() / "runtimes.d"; }
  std::filesystem::path Catalogs() const { return Root() / "content" / "scene-catalogs"; }
  std::filesystem::path WorkFolder() const { return Root() / "content" / ".scene-catalogs.work"; }
  std::filesystem::path Packs() const { return Root() / "runtime-packs"; }
  std::filesystem::path Envs() const { return Root() / "runtime-envs"; }

  std::unique_ptr<serverproc::Sandbox> box_;
  std::filesystem::path tmp_;
  serverproc::PortReservation port_;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace talveron::cli::testing
