/*
 * Brings up the abilities of an instance, holds them until the context ends or a managed framework
 * exits, and takes them down again. RunDebugStack opens the instance, calls BringUpAndHold and
 * then, whatever that returned, StopStack. The two share a Stack: the first records each thing as
 * it comes up, so the second knows how much there is to undo.
 */
#include "internal/robotlauncher/debug_stack.h"

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/abilityframework/client.h"
#include "internal/ports/stop/stop.h"
#include "internal/robotlauncher/command.h"
#include "internal/robotlauncher/managed_process.h"
#include "internal/robotlauncher/opened_instance.h"
#include "internal/robotlauncher/runtime_environment.h"
#include "pkg/core/json.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/manifest.h"

namespace talveron::robotlauncher {

namespace {
namespace debug_stack_detail {

constexpr std::string_view kFrameworkName = "AbilityFramework";

// What the debug stack brought up, for its stop procedure.
struct Stack {
  std::vector<std::string> instance_ids;      // activated (or reused), in the bundle's order
  std::unique_ptr<ManagedProcess> framework;  // while held
};

core::Json ReadyDocument(const robotinstance::Config& config, const std::vector<std::string>& ids,
                         const std::string& instance_directory) {
  core::Json doc = core::Json::object();
  doc["ability_framework"] = config.body.ability_framework.endpoint;
  doc["ability_instance_ids"] = ids;
  doc["robot_deployment"] = instance_directory + "/robot-deployment.yaml";
  doc["robot_id"] = config.body.robot.id;
  doc["status"] = "ready";
  return doc;
}

// Steps from the framework's start to the end of the hold; what was
// brought up is recorded in stack as it happens.
core::Status BringUpAndHold(const core::Context& ctx, const std::string& dir, const robotinstance::Config& config,
                            const robotinstance::Bundle& bundle, const std::vector<std::string>& environment,
                            abilityframework::Client& client, Stack& stack, std::ostream* out) {
  const auto& manifest = bundle.manifest;
  // Each wait below gets the full value; it is not one budget for the whole start. With two
  // abilities that makes seven calls: one WaitReady and three for each ability.
  const core::Duration readiness = robotinstance::ReadinessTimeout(manifest);
  // For an unmanaged framework stack.framework stays null, which later selects the plain wait on
  // ctx and tells StopStack that there is no process to end.
  if (config.body.ability_framework.managed) {
    const std::string work = dir + "/ability-framework";
    auto started = StartProcess(kFrameworkName, bundle.Path(manifest.body.artifacts.ability_framework), {}, work,
                                work + "/log/debug-stack.log", environment);
    if (!started) return core::Fail(started.error());
    // Handed to stack before the first wait, so that StopStack ends the process even when the
    // framework never becomes ready.
    stack.framework = std::move(*started);
  }
  if (auto ready = client.WaitReady(ctx, readiness); !ready) return ready;
  for (const auto& ability : manifest.body.artifacts.abilities) {
    if (auto s = client.EnsurePackage(ctx, ability.template_name, bundle.Path(ability.file), readiness); !s) {
      return core::Fail(core::Error::Wrap(fmt::format("准备 Ability {}", ability.role), s.error()));
    }
    auto instance = client.Activate(ctx, ability.template_name, ability.ability_name, readiness);
    if (!instance) {
      return core::Fail(core::Error::Wrap(fmt::format("启动 Ability {}", ability.role), instance.error()));
    }
    // Recorded before the heartbeat is confirmed: an ability that was activated but never beats
    // must still be stopped.
    stack.instance_ids.push_back(instance->instance_id);
    if (auto beat = client.WaitHeartbeat(ctx, instance->instance_id, ability.ability_name, readiness); !beat) {
      return core::Fail(core::Error::Wrap(fmt::format("确认 Ability {} heartbeat", ability.role), beat.error()));
    }
  }
  // Reached only after each ability's heartbeat was confirmed, so a reader of the document can use
  // all the listed ids. A failed write ends the run, and the abilities are stopped again.
  if (out != nullptr) {
    if (auto written = PrintJSON(*out, ReadyDocument(config, stack.instance_ids, dir)); !written) return written;
  }
  if (!stack.framework) {
    // There is no process to watch here, so only the end of ctx finishes the hold.
    ctx.Wait();
    return core::Ok();
  }
  ManagedProcess* const watched[] = {stack.framework.get()};
  auto exited = WaitFirstExit(ctx, watched);
  // The framework stays in stack in this case, so StopStack ends it after the abilities.
  if (!exited) return core::Ok();  // the stop request
  stack.framework.reset();         // no longer held: nothing is left to end
  return core::Fail(UnexpectedExit(kFrameworkName, exited->exit));
}

// Stops the abilities from the last to the first, each confirmed before the
// next is asked, then ends a framework still held; all within shutdown of
// its own, whatever ended the run.
core::Status StopStack(abilityframework::Client& client, Stack& stack, core::Duration shutdown) {
  // Built on Background because the run's own ctx has often ended by now; a context derived from
  // it would be over before the first stop request.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), shutdown);
  std::vector<std::string> failures;
  // With arm and gripper activated in that order, gripper is stopped first. A failure is noted and
  // the loop goes on, so one stuck ability does not keep the others running.
  for (auto it = stack.instance_ids.rbegin(); it != stack.instance_ids.rend(); ++it) {
    // WaitStopped is asked only after Stop succeeded, so an ability adds at most one message to
    // failures.
    if (auto stopped = client.Stop(ctx, *it); !stopped) {
      failures.push_back(fmt::format("停止 Ability {}: {}", *it, stopped.error().Message()));
    } else if (auto confirmed = client.WaitStopped(ctx, *it, shutdown); !confirmed) {
      failures.push_back(fmt::format("确认 Ability {} 停止: {}", *it, confirmed.error().Message()));
    }
  }
  // Comes after the loop because the abilities are stopped through the framework's own endpoint.
  if (stack.framework) {
    if (auto ended = Terminate(stack.framework.get(), shutdown); !ended) failures.push_back(ended.error().Message());
    stack.framework.reset();
  }
  cancel();
  if (failures.empty()) return core::Ok();
  return core::Fail(fmt::format("{}", fmt::join(failures, "; ")));
}

}  // namespace debug_stack_detail
}  // namespace

core::Status RunDebugStack(const core::Context& ctx, std::string_view instance_directory, std::ostream* out,
                           const core::Clock& clock) {
  auto opened = OpenInstance(instance_directory);
  if (!opened) return core::Fail(opened.error());
  // These references point into opened, which has to stay in scope until StopStack has returned.
  const std::string& dir = opened->dir;
  const robotinstance::Config& config = opened->config;
  const robotinstance::Bundle& bundle = opened->bundle;
  const std::vector<std::string> environment = RuntimeEnvironment(
      OwnEnvironment(), dir, bundle.Path(bundle.manifest.body.artifacts.python_executable), config, bundle.manifest);
  auto client = abilityframework::NewClient(config.body.ability_framework.endpoint, clock);
  // A plain return is enough up to here, since nothing has been started yet.
  if (!client) return core::Fail(client.error());

  debug_stack_detail::Stack stack;
  // The status is kept, not returned at once, so that StopStack also runs after a failed or
  // partial start.
  core::Status run = debug_stack_detail::BringUpAndHold(ctx, dir, config, bundle, environment, *client, stack, out);
  core::Status stopped = debug_stack_detail::StopStack(*client, stack, robotinstance::ShutdownTimeout(bundle.manifest));
  if (run && stopped) return core::Ok();
  if (!run && !stopped) return core::Fail(core::Error::Join({run.error(), stopped.error()}));
  // Exactly one of the two failed at this point: if run succeeded the error is the stop's,
  // otherwise the run's.
  return run ? stopped : run;
}

core::Status DebugStackCommand(std::span<char* const> args, std::ostream& out, std::ostream& err,
                               const core::Clock& clock) {
  auto instance = ParseDebugStackFlags(args, err);
  if (!instance) return core::Fail(instance.error());
  auto notify = ports::stop::NotifyContext(core::Context::Background());
  if (!notify) return core::Fail(notify.error());
  core::Status result = RunDebugStack(notify->ctx, *instance, &out, clock);
  notify->stop();
  return result;
}

}  // namespace talveron::robotlauncher
