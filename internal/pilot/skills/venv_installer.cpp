/*
 * Builds a skill's Python environment once and afterwards only hands out its interpreter. Prepare
 * checks the settings and the lock file, derives the folder, and looks for the marker both before
 * and after taking the preparation lock. Only when both looks fail does it run a list of commands,
 * chosen by whether a uv path is set, and write the marker last. The fields are read on each call
 * and not changed by it, so they should be set before the installer is shared.
 */
#include "internal/pilot/skills/venv_installer.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/pilot/skills/command.h"
#include "internal/pilot/skills/environment_lock.h"
#include "internal/pilot/skills/storage.h"
#include "pkg/core/casefold.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"

namespace talveron::pilot::skills {

namespace {

// Hex digits of a hashed environment folder name: 12 bytes of the digest.
constexpr size_t kHashedNameDigits = 24;

// A stat failure of any kind counts as no marker, which leads to a new preparation and not to an
// error.
bool MarkerExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// One step of a preparation: a program, its arguments and how a failure is
// worded ("<text>: <error>: <output>").
struct Step {
  std::string program;
  std::vector<std::string> args;
  std::string failure;
};

// The command's error stays wrapped inside the worded one, and the output is added to the text
// because it usually holds the tool's own explanation.
core::Status RunStep(const core::Context& ctx, const Step& step) {
  ports::process::Command cmd;
  cmd.path = step.program;
  cmd.args = step.args;
  CommandOutcome outcome = RunCombinedOutput(ctx, std::move(cmd));
  if (!outcome.error) return core::Ok();
  return core::Fail(core::Error::WrapText(
      fmt::format("{}: {}: {}", step.failure, outcome.error->Message(), outcome.output), *outcome.error));
}

}  // namespace

std::string SkillWheelhouse(const std::string& setting, const std::string& sdk_source) {
  // Trimming only decides whether the setting is blank; a setting that is used comes back with its
  // spaces.
  if (!core::TrimUnicodeSpace(setting).empty()) return setting;
  constexpr std::string_view kWheel = ".whl";
  // The length test must come first: for a source shorter than four characters the subtraction
  // would wrap around and substr would throw.
  if (sdk_source.size() >= kWheel.size() &&
      core::EqualFold(std::string_view(sdk_source).substr(sdk_source.size() - kWheel.size()), kWheel)) {
    std::string folder = std::filesystem::path(sdk_source).parent_path().string();
    // A bare "sdk.whl" has no parent and gives ".", while "/opt/sdk/sdk.WHL" gives "/opt/sdk".
    return folder.empty() ? "." : folder;
  }
  return "";
}

VenvSkillInstaller VenvSkillInstaller::FromEnvironment(std::string base_directory, std::string python_executable,
                                                       std::string sdk_source, std::string wheelhouse) {
  VenvSkillInstaller installer;
  installer.base_directory = std::move(base_directory);
  installer.python_executable = std::move(python_executable);
  installer.sdk_source = std::move(sdk_source);
  installer.wheelhouse = std::move(wheelhouse);
  // Both variables are read once here, so later changes to them do not reach this installer.
  installer.uv_executable = core::env::Get(kSkillUVVariable);
  installer.environment_root = core::env::Get(kSkillEnvironmentRootVariable);
  return installer;
}

core::Result<std::string> VenvSkillInstaller::EnvironmentDirectory(const SkillDefinition& definition) const {
  auto segments = SkillPathSegments(definition.name, definition.version);
  if (!segments) return core::Fail(segments.error());
  const std::string plain = core::CleanPath(base_directory + "/" + segments->name + "/" + segments->version);
  if (environment_root.empty()) return plain;
  // The digest covers the whole plain path, so the base directory still matters with a root set:
  // changing it leads to other folders and new preparations. The folder name stays 24 characters
  // long however long the skill's name is.
  return core::CleanPath(environment_root + "/" + core::Sha256Hex(plain).substr(0, kHashedNameDigits));
}

core::Result<PreparedSkillEnvironment> VenvSkillInstaller::Prepare(const core::Context& ctx,
                                                                   const SkillDefinition& definition) const {
  if (base_directory.empty() || sdk_source.empty()) {
    return core::Fail("venv base directory and SDK source are required");
  }
  const std::string lock_file = definition.directory + "/requirements.lock";
  // Runs ahead of the marker check so that a bad lock file is refused even when the environment is
  // ready.
  if (auto checked = ValidateRequirementsLock(lock_file); !checked) return core::Fail(checked.error());
  auto environment = EnvironmentDirectory(definition);
  if (!environment) return core::Fail(environment.error());
  const std::string& env = *environment;
  PreparedSkillEnvironment prepared;
  prepared.python_executable = env + "/bin/python";
  const std::string marker = env + "/" + kReadyMarker;
  // This look needs no lock because the marker is written after all steps have succeeded.
  if (MarkerExists(marker)) return prepared;

  const std::string parent = std::filesystem::path(env).parent_path().string();
  // Only the parent is made here, which is the environment root when one is set; the first command
  // creates the environment itself.
  if (auto made = core::MkdirAll(parent.empty() ? "." : parent, 0755); !made) return core::Fail(made.error());
  // Another preparation of this environment may be running; whichever
  // comes second finds the marker once it has the lock.
  auto lock = EnvironmentLock::Acquire(ctx, env);
  if (!lock) return core::Fail(lock.error());
  if (MarkerExists(marker)) return prepared;

  const std::string python = python_executable.empty() ? "python" : python_executable;
  const std::string& interpreter = prepared.python_executable;
  std::vector<std::string> wheels;
  // With --no-index the package index is ignored, so the SDK, the requirements and their
  // dependencies must all be found in the wheelhouse or already be installed.
  if (!wheelhouse.empty()) wheels = {"--no-index", "--find-links", wheelhouse};
  // Puts the wheel options between the fixed options and the install target, for example "-m pip
  // install --disable-pip-version-check --no-index --find-links /wheels -r <lock file>". Without a
  // wheelhouse nothing is inserted.
  auto with_wheels = [&wheels](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), wheels.begin(), wheels.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  std::vector<Step> steps;
  if (!uv_executable.empty()) {
    const std::string uv_install_failure = "install skill dependencies with bundled uv";
    // --allow-existing lets a retry continue in a folder that a failed run left behind. uv
    // installs into the interpreter named by --python, so this path needs no pip inside the
    // environment.
    steps = {
        {uv_executable,
         {"--no-config", "venv", "--allow-existing", "--system-site-packages", "--python", python, env},
         "create skill venv with bundled uv"},
        {uv_executable, with_wheels({"--no-config", "pip", "install", "--python", interpreter}, {sdk_source}),
         uv_install_failure},
        {uv_executable, with_wheels({"--no-config", "pip", "install", "--python", interpreter}, {"-r", lock_file}),
         uv_install_failure},
    };
  } else {
    // Only the first command uses the configured Python. The others run the environment's own
    // interpreter, which exists only after that step, so that packages land in the environment.
    // Pip is left out at first and added by ensurepip, which gives its failure a message of its
    // own.
    steps = {
        {python, {"-m", "venv", "--without-pip", "--system-site-packages", env}, "create skill venv"},
        {interpreter,
         {"-m", "ensurepip", "--upgrade", "--default-pip"},
         fmt::format("initialize skill pip in {}", env)},
        {interpreter, with_wheels({"-m", "pip", "install", "--disable-pip-version-check"}, {sdk_source}),
         "install robot skill sdk"},
        {interpreter, with_wheels({"-m", "pip", "install", "--disable-pip-version-check"}, {"-r", lock_file}),
         "install skill requirements"},
    };
  }
  // The order matters: each step builds on the one before, and the pinned requirements come after
  // the SDK so that a pin decides the version of a package both need. The first failure returns
  // before the marker is written, so the next call runs all steps again.
  for (const Step& step : steps) {
    if (auto ran = RunStep(ctx, step); !ran) return core::Fail(ran.error());
  }
  const std::string content = definition.name + "@" + definition.version + "\n";
  // Written while the lock is still in scope, and atomically, since other callers look for this
  // file without the lock.
  if (auto written = core::WriteFileAtomic(marker, content, 0644); !written) return core::Fail(written.error());
  return prepared;
}

}  // namespace talveron::pilot::skills
