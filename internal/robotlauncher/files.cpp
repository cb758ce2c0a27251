/*
 * Builds the paths of the run folder and writes instance files through one routine: WritePID and
 * WriteState prepare the bytes, and AtomicWrite makes the folder and leaves the replacement to
 * core::WriteFileAtomic.
 */
#include "internal/robotlauncher/files.h"

#include <filesystem>

#include "pkg/core/files.h"
#include "pkg/core/paths.h"

namespace talveron::robotlauncher {

namespace {
namespace files_detail {

std::string RunFile(std::string_view instance_directory, std::string_view name) {
  return core::CleanPath(std::string(instance_directory) + "/run/" + std::string(name));
}

}  // namespace files_detail
}  // namespace

std::string SupervisorPIDPath(std::string_view instance_directory) {
  return files_detail::RunFile(instance_directory, "supervisor.pid");
}
std::string AbilityFrameworkPIDPath(std::string_view instance_directory) {
  return files_detail::RunFile(instance_directory, "ability-framework.pid");
}
std::string PilotPIDPath(std::string_view instance_directory) {
  return files_detail::RunFile(instance_directory, "pilot.pid");
}

core::Status AtomicWrite(const std::string& path, std::string_view data, unsigned mode) {
  const std::filesystem::path target(path);
  // A bare file name has an empty parent path; "." stands in so that MkdirAll gets a real folder.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  if (auto s = core::MkdirAll(folder, 0750); !s) return s;
  core::AtomicWriteOptions options;
  options.mode = mode;
  options.temp_prefix = "." + target.filename().string() + ".";
  return core::WriteFileAtomic(target, data, options);
}

core::Status WritePID(const std::string& path, int pid) { return AtomicWrite(path, std::to_string(pid) + "\n", 0640); }

core::Status WriteState(std::string_view instance_directory, robotinstance::State& state, const core::Clock& clock) {
  // Both fields change before encoding, so file and record agree: revision 4 becomes 5 in each. A
  // failed write still uses up its number, so revisions on disk may skip one.
  state.revision += 1;
  state.updated_at = clock.Now();
  return AtomicWrite(robotinstance::StatePath(instance_directory), robotinstance::EncodeState(state), 0640);
}

}  // namespace talveron::robotlauncher
