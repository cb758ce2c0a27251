// "talveron-pilot skill run": runs one robot skill once on the robot, from a
// terminal, without a server.
//
// It reads the robot deployment document, finds the skill in a local skill
// folder, asks the robot's ability framework once which abilities it has,
// runs the skill through the skill runtime with memory stores (nothing is
// stored, no skill environment is prepared: the worker runs with the given
// Python), writes the skill's events as JSON lines and the final execution
// record as one JSON document, and succeeds only when the skill completed.
// A run that outlives its time limit, or a stop request (SIGINT, SIGTERM or
// the pilot's stop event), is stopped safely before the result is written.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pilot/records/skill_execution.h"
#include "internal/pilot/ticker/ticker.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::pilot::localrun {

// The command's usage line, also its error for a missing or wrong word
// after "skill".
inline constexpr std::string_view kUsage =
    "用法: talveron-pilot skill run --profile <robot-deployment.yaml> --skill <name@version> --input <input.json>";
// The most read from standard input; longer input is refused, never cut.
inline constexpr size_t kMaxStdinBytes = 4 * 1024 * 1024;

// The process's standard streams, as the command uses them.
struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The whole command; args are the words after "skill". The caller prints a
// returned error as the single failure line. clock stamps the execution,
// its events and its records; wait_clock paces the run.
core::Status RunLocalSkillCommand(std::span<const std::string> args, const Streams& io, const core::Clock& clock,
                                  ticker::WaitClock& wait_clock);

// "name@version", split at the last "@" after trimming white space; the
// name keeps any earlier "@". Refused without an "@", with one at the start
// or with nothing after it.
core::Result<std::pair<std::string, std::string>> SplitSkillReference(std::string_view text);

// The JSON object at path, or on in for "-" (at most kMaxStdinBytes).
// Failures: the read error; "输入超过 4 MiB"; the decode error; "输入必须是
// JSON object" for null; "解析 JSON 失败: 输入不是 JSON object" for any other
// value.
core::Result<core::Json> ReadJSONObject(const std::string& path, std::istream& in);

// The result document of the execution: execution_id, robot_id,
// skill_name, skill_version, status, result, error, stop_outcome,
// created_at, updated_at, keys in byte order, two-space indent, a final
// line feed.
std::string LocalSkillResultDocument(const records::SkillExecution& execution);
// Writes the document to out for "-", else to the file at path (parent
// folders made 0750, the file created or truncated with mode 0640).
core::Status WriteLocalSkillResult(const std::string& path, const records::SkillExecution& execution,
                                   std::ostream& out);

// The variable's value trimmed of white space, or fallback when that is
// empty.
std::string EnvDefault(std::string_view name, std::string_view fallback);

}  // namespace talveron::pilot::localrun
