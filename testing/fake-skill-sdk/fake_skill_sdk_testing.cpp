/*
 * Puts a worker script into a skill folder and reads back the JSON-lines log kept there. The
 * readers are layered: Received filters LogEvents, which filters ReadLog, so each call reads the
 * whole file again and sees what was appended since.
 */
#include "testing/fake-skill-sdk/fake_skill_sdk_testing.h"

#include <fstream>

#include "pkg/core/files.h"
#include "pkg/core/json.h"

namespace talveron::fake_skill_sdk {

namespace {
constexpr const char* kScriptName = "fake_worker.json";
constexpr const char* kLogName = "fake_worker.log";
}  // namespace

std::string Python() { return TALVERON_FAKE_SKILL_SDK_PYTHON3; }
std::string SourceDirectory() { return TALVERON_FAKE_SKILL_SDK_DIR; }
std::string WheelPath() { return TALVERON_FAKE_SKILL_SDK_WHEEL; }

core::Status WriteScript(const std::filesystem::path& skill_dir, std::string_view script_json) {
  // The folder comes first, so a failure here is returned before any write is tried.
  if (auto made = core::MkdirAll(skill_dir, 0755); !made) return made;
  return core::WriteFileAtomic(skill_dir / kScriptName, script_json, 0644);
}

std::vector<core::Json> ReadLog(const std::filesystem::path& skill_dir) {
  std::vector<core::Json> entries;
  std::ifstream in(skill_dir / kLogName);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = core::Parse(line);
    if (parsed) entries.push_back(std::move(*parsed));
  }
  return entries;
}

std::vector<core::Json> LogEvents(const std::filesystem::path& skill_dir, std::string_view event) {
  std::vector<core::Json> out;
  for (auto& entry : ReadLog(skill_dir)) {
    // A line may be valid JSON without being an object, such as a bare number; it is dropped
    // before its event is looked up.
    if (entry.is_object() && entry.value("event", "") == event) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<core::Json> Received(const std::filesystem::path& skill_dir) {
  std::vector<core::Json> out;
  for (auto& entry : LogEvents(skill_dir, "received")) out.push_back(std::move(entry["message"]));
  return out;
}

}  // namespace talveron::fake_skill_sdk
