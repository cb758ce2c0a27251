/*
 * Turns the stopping of all active work into one verdict. The three lists of the store are read in
 * turn: action invocations are only noted, while skill executions and debug runs are each told to
 * stop and their answers judged. Whatever can't be confirmed is added to one list of failures and
 * the procedure goes on, so a broken piece doesn't keep the others running. The report is safe
 * exactly when that list ends up empty.
 */
#include "internal/pilot/permanent/shutdown.h"

#include <fmt/format.h>

#include "internal/pilot/records/status.h"

namespace talveron::pilot::permanent {

std::pair<robotinstance::PilotStopReport, std::optional<core::Error>> StopActivePilotWork(const core::Context& ctx,
                                                                                          ActivePilotWorkStore& store,
                                                                                          SkillWorkStopper& skills,
                                                                                          DebugWorkStopper* debug,
                                                                                          const core::Clock& clock) {
  robotinstance::PilotStopReport report;
  // Set at once, so the report carries a list, possibly empty, even when reading the actions
  // fails.
  report.active_invocations = std::vector<std::string>{};
  std::vector<core::Error> failures;

  if (auto actions = store.ListActiveActions(); !actions) {
    failures.push_back(core::Error::Wrap("读取活动 Ability invocation", actions.error()));
  } else {
    for (const auto& action : *actions) {
      // An active invocation is evidence for the report, not a failure: it alone doesn't make the
      // verdict unsafe. Order and repeats are kept.
      if (!action.invocation_id.empty()) report.active_invocations->push_back(action.invocation_id);
    }
  }

  if (auto executions = store.ListRecoverableSkillExecutions(); !executions) {
    failures.push_back(core::Error::Wrap("读取活动 Robot Skill", executions.error()));
  } else {
    for (const auto& execution : *executions) {
      // The first listed execution names the report, even if its own stop then fails.
      if (report.execution_id.empty()) report.execution_id = execution.id;
      auto stopped = skills.Stop(ctx, execution.id, "runtime", kShutdownReason, "safe");
      if (!stopped) {
        failures.push_back(core::Error::Wrap(fmt::format("停止 Skill {}", execution.id), stopped.error()));
        continue;
      }
      // Completed is accepted as well, since a skill may finish by itself before the stop reaches
      // it.
      if (stopped->status != records::kSkillStopped && stopped->status != records::kSkillCompleted) {
        failures.push_back(
            core::Error::New(fmt::format("停止 Skill {} 未确认安全状态: {}", execution.id, stopped->status)));
        continue;
      }
      if (stopped->status == records::kSkillStopped) {
        const core::Json& outcome = stopped->stop_outcome;
        // The type is checked before the value is read: "safe" as the text "true" must not count,
        // and get<bool> would throw on it. A completed skill skips this evidence check.
        const bool safe = outcome.is_object() && outcome.contains("safe") && outcome["safe"].is_boolean() &&
                          outcome["safe"].get<bool>();
        if (!safe) {
          failures.push_back(
              core::Error::New(fmt::format("停止 Skill {} 缺少 Robot hold 或无活动动作证据", execution.id)));
        }
      }
    }
  }

  if (auto runs = store.ListActiveAbilityDebug(); !runs) {
    failures.push_back(core::Error::Wrap("读取活动 Ability debug", runs.error()));
  } else if (!runs->empty()) {
    for (const auto& run : *runs) {
      // An active run that nobody can stop is a failure, not something to pass over.
      if (debug == nullptr) {
        failures.push_back(core::Error::New(fmt::format("停止 Ability debug {}: Ability debug 未装配", run.id)));
        continue;
      }
      auto outcome = debug->Stop(ctx, run.id, kShutdownReason);
      // An error decides the matter even if a run came with it.
      if (outcome.error) {
        failures.push_back(core::Error::Wrap(fmt::format("停止 Ability debug {}", run.id), *outcome.error));
        continue;
      }
      const std::string status = outcome.run ? outcome.run->status : "";
      if (status != records::kDebugStopped && status != records::kDebugSucceeded) {
        failures.push_back(core::Error::New(fmt::format("停止 Ability debug {} 未确认安全状态: {}", run.id, status)));
      }
    }
  }

  report.safe = failures.empty();
  report.hold_confirmed = report.safe;
  report.finished_at = clock.Now();
  std::optional<core::Error> joined;
  if (report.safe) {
    report.reason = std::string(robotinstance::kPilotStopSafeReason);
  } else {
    // Joined in the order of the steps; the report's reason and the returned error carry the same
    // text.
    joined = core::Error::Join(failures);
    report.reason = joined->Message();
  }
  return {std::move(report), std::move(joined)};
}

}  // namespace talveron::pilot::permanent
