/*
 * Gives each test of the runtime commands its own home, temporary folder and port, and runs the
 * built program against them. SetUp has to succeed first, since the paths come from the sandbox
 * and the endpoint from the reserved port. Each run builds its environment afresh, lets the
 * caller's entries replace those of the same name, and then starts the program under the fixture's
 * time limit.
 */
#include "cmd/talveron/runtime_sandbox_testing.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#if !defined(TALVERON_CLI_BIN) || !defined(TALVERON_FAKE_UV_DIR)
#error "TALVERON_CLI_BIN and TALVERON_FAKE_UV_DIR must name the built talveron and fake uv"
#endif

namespace talveron::cli::testing {

namespace fs = std::filesystem;

void Write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned Mode(const fs::path& path) {
  // The struct starts zeroed, so after a failed lstat the result is 0. The mask drops the file
  // type but keeps the setuid, setgid and sticky bits: 0100600 becomes 0600.
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // On an error the iterator equals the end iterator, so the loop does not run and the list stays
  // empty.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened gives an empty list, while a blank or malformed line makes parse
// throw.
std::vector<nlohmann::json> JsonLines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

void RuntimeSandboxTest::SetUp() {
  auto box = serverproc::Sandbox::Create();
  ASSERT_TRUE(box) << box.error().Message();
  box_ = std::move(*box);
  // This run comes before tmp_ and port_ are set, so a MoreEnv override that uses them sees their
  // initial values here.
  RunResult init = Run({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  tmp_ = box_->dir() / "tmp";
  fs::create_directories(tmp_);
  auto port = serverproc::FreePort();
  ASSERT_TRUE(port) << port.error().Message();
  port_ = std::move(*port);
}

std::vector<std::string> RuntimeSandboxTest::Env() const {
  std::vector<std::string> env = {"HOME=" + box_->home().string(),
                                  std::string("PATH=") + TALVERON_FAKE_UV_DIR + ":/usr/bin:/bin",
                                  "TMPDIR=" + tmp_.string(),
                                  "FAKE_UV_LOG=" + (box_->dir() / "uv.jsonl").string(),
                                  "FAKE_SIM_RUNTIME_PID_FILE=" + Pids().string(),
                                  "FAKE_SIM_RUNTIME_REQUEST_LOG=" + Requests().string()};
  for (std::string& entry : MoreEnv()) env.push_back(std::move(entry));
  return env;
}

ProgramOptions RuntimeSandboxTest::Options(std::vector<std::string> args,
                                           const std::vector<std::string>& extra_env) const {
  ProgramOptions o;
  o.binary = TALVERON_CLI_BIN;
  o.args = std::move(args);
  o.dir = box_->work().string();
  o.env = Env();
  for (const auto& entry : extra_env) {
    // The name keeps its '=', so replacing "HOME=" does not also drop a variable such as
    // "HOMEPAGE=". Entries must have the form NAME=value.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(o.env, [&](const std::string& e) { return e.starts_with(name); });
    o.env.push_back(entry);
  }
  return o;
}

RunResult RuntimeSandboxTest::Run(std::vector<std::string> args, const std::vector<std::string>& extra_env) const {
  return cli::testing::Run(Options(std::move(args), extra_env), "", limit_);
}

fs::path RuntimeSandboxTest::MakePack(const std::string& name, TestPackOptions options, bool sidecar) const {
  // An endpoint left at its default is moved to the test's port. A test that spells out the
  // default value gets the same treatment, as the two cannot be told apart.
  if (options.endpoint == TestPackOptions{}.endpoint) options.endpoint = Endpoint();
  const fs::path dir = box_->dir() / name;
  WriteTestRuntimePack(dir, options);
  const fs::path archive = box_->dir() / (name + ".runtime.tar.zst");
  auto made = ZstdPackArchive(dir, archive);
  EXPECT_TRUE(made) << made.error().Message();
  // The digest is taken from the finished archive, so this must follow ZstdPackArchive. The line
  // has the sha256sum shape of digest, two spaces and a name.
  if (sidecar) Write(archive.string() + ".sha256", FileSha256(archive) + "  " + name + "\n");
  return archive;
}

}  // namespace talveron::cli::testing
