/*
 * Runs tool calls by name and turns tool failures into JSON error envelopes. ExecuteOne checks the
 * scope, looks up the tool, derives a limited call context, takes the gate of a serial namespace
 * and runs the tool on its own thread, whose result comes back through a shared Outcome. If the
 * caller's context ends before that result, its error is returned instead of an envelope. Execute
 * runs a batch through ExecuteOne side by side and keeps the results in call order. Gates and
 * threads live in Impl and are shared by the calls on one Executor.
 */
#include "internal/tool/executor.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/tool/call_threads.h"
#include "internal/tool/error.h"
#include "internal/tool/names.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "internal/tool/serial_gate.h"
#include "pkg/core/clock.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::tool {
namespace {

constexpr core::Duration kFallbackTimeout = std::chrono::seconds(30);

class DiscardWriter final : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// The outcome of one tool run, handed from the tool's thread to the caller.
class Outcome {
 public:
  void Set(core::Result<std::string> result) {
    {
      core::MutexLock lock(mu_);
      result_ = std::move(result);
    }
    cv_.notify_all();
  }

  // The outcome once it is there, or nothing when ctx ends first.
  std::optional<core::Result<std::string>> Wait(const core::Context& ctx) {
    core::MutexLock lock(mu_);
    // The stop token wakes the wait when ctx ends. The predicate has the last word, so a result
    // that is already there is returned even then. The result is moved out, which makes Wait good
    // for one call per Outcome.
    cv_.wait(lock, ctx.StopToken(), [&]() REQUIRES(mu_) { return result_.has_value(); });
    return std::move(result_);
  }

 private:
  core::Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<core::Result<std::string>> result_;
};

// An exception that left a thread's function would end the process, so it becomes a plain error
// here, which Answer reports as TOOL_ERROR.
core::Result<std::string> RunGuarded(Tool& tool, const core::Context& ctx, std::string_view args_json) {
  try {
    return tool.Run(ctx, args_json);
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  } catch (...) {
    return core::Fail("工具抛出了未知异常");
  }
}

int64_t WholeMillis(core::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

struct Executor::Impl {
  std::shared_ptr<const Registry> registry;
  core::Duration default_timeout;
  std::set<std::string, std::less<>> serial;
  log::Logger logger;
  const core::Clock* clock;
  std::shared_ptr<CallLimiter> limiter;

  core::Mutex gates_mu;
  std::map<std::string, std::shared_ptr<SerialGate>, std::less<>> gates GUARDED_BY(gates_mu);

  // Last member: destroyed first, so every tool thread is joined while the
  // rest still exists.
  CallThreads threads;

  // Returns null for a namespace not listed as serial, whose calls may then overlap. A gate is
  // made on first use and kept, so later calls meet the same one. serial is read without a lock
  // because it is filled in the constructor and not changed afterwards.
  std::shared_ptr<SerialGate> GateOf(std::string_view namespace_name) EXCLUDES(gates_mu) {
    if (!serial.contains(namespace_name)) return nullptr;
    core::MutexLock lock(gates_mu);
    auto it = gates.find(namespace_name);
    if (it == gates.end()) it = gates.emplace(std::string(namespace_name), std::make_shared<SerialGate>()).first;
    return it->second;
  }

  std::string Timeout(std::string_view name, core::Duration limit) const {
    std::string limit_text = core::FormatDuration(limit);
    logger.Warn("工具调用超时", {{"tool", name}, {"timeout", limit_text}});
    return ErrorResult("TIMEOUT", "工具执行超过 " + limit_text + " 硬上限", true);
  }

  // The call context ended before the tool's outcome: the caller's end is
  // returned as it is, otherwise the limit has passed.
  core::Result<std::string> Ended(const core::Context& ctx, std::string_view name, core::Duration limit) const {
    if (auto err = ctx.Err()) return core::Fail(*err);
    return Timeout(name, limit);
  }

  // The order of the checks decides the answer: cancellation first, then a tool::Error with its
  // own code, then a passed deadline, and TOOL_ERROR for the rest.
  core::Result<std::string> Answer(const core::Context& ctx, const core::Context& call_ctx, std::string_view name,
                                   core::Duration limit, core::Time start, core::Result<std::string> outcome) const {
    if (outcome) {
      logger.Info("工具调用完成", {{"tool", name}, {"duration_ms", WholeMillis(clock->Now().Sub(start))}});
      return outcome;
    }
    const core::Error& err = outcome.error();
    if (core::Is(err, core::ErrCanceled)) {
      // The call context ended by its limit while the caller goes on: the
      // tool gave up because of the limit.
      if (call_ctx.Done() && !ctx.Done()) return Timeout(name, limit);
      return core::Fail(err);
    }
    if (const Error* tool_err = AsError(err)) {
      logger.Warn(
          "工具调用失败",
          {{"tool", name}, {"code", tool_err->code}, {"error", tool_err->message}, {"retryable", tool_err->retryable}});
      return ErrorResult(tool_err->code, tool_err->message, tool_err->retryable);
    }
    if (core::Is(err, core::ErrDeadlineExceeded)) return Timeout(name, limit);
    logger.Warn("工具调用失败", {{"tool", name}, {"code", "TOOL_ERROR"}, {"error", err.Message()}});
    return ErrorResult("TOOL_ERROR", err.Message(), false);
  }
};

Executor::Executor(std::shared_ptr<const Registry> registry, const core::Clock& clock, ExecutorOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->registry = std::move(registry);
  impl_->default_timeout =
      options.default_timeout > core::Duration::zero() ? options.default_timeout : kFallbackTimeout;
  impl_->serial.insert(options.serial_namespaces.begin(), options.serial_namespaces.end());
  impl_->logger =
      options.logger ? *options.logger : log::Logger::New(log::Level::kInfo, std::make_shared<DiscardWriter>());
  // Only the address is kept, so the clock must outlive the Executor.
  impl_->clock = &clock;
  impl_->limiter = options.limiter ? std::move(options.limiter) : SystemCallLimiter();
}

Executor::~Executor() = default;

core::Duration Executor::DefaultTimeout() const { return impl_->default_timeout; }

size_t Executor::ThreadCount() const { return impl_->threads.Count(); }

core::Result<std::string> Executor::ExecuteOne(const core::Context& ctx, std::string_view name,
                                               std::string_view args_json) {
  Impl& im = *impl_;
  // Threads of calls that overran their limit were left unjoined; those that have ended since are
  // collected here, so they do not pile up.
  im.threads.ReapFinished();

  // A context without a scope meets neither restriction. With run_kind "task_planning" and
  // interaction_mode "plan" together, the tool must pass both checks.
  if (auto scope = ExecutionScopeFromContext(ctx)) {
    bool refused = (scope->run_kind == "task_planning" && !PlanningToolAllowed(name)) ||
                   (scope->interaction_mode == "plan" && !ConversationPlanToolAllowed(name));
    if (refused) {
      im.logger.Warn("只读规划工具调用被执行层拒绝",
                     {{"tool", name}, {"run_kind", scope->run_kind}, {"interaction_mode", scope->interaction_mode}});
      return ErrorResult("TOOL_ERROR", "Planning Run 不允许调用工具 " + core::Quote(name), false);
    }
  }

  std::shared_ptr<Tool> tool = im.registry->Get(name);
  if (!tool) {
    im.logger.Warn("工具未注册", {{"tool", name}});
    return ErrorResult("UNKNOWN_TOOL", "工具 " + core::Quote(name) + " 未注册", false);
  }
  Definition def = tool->Def();

  // A tool timeout of 5 s is used as it is; with 0 the default applies, which is 30 s when the
  // options set none.
  core::Duration limit =
      def.annotations.timeout > core::Duration::zero() ? def.annotations.timeout : im.default_timeout;
  auto [call_ctx, cancel_call] = im.limiter->Limit(ctx, limit);
  struct CancelOnReturn {
    core::CancelFunc& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel_call};

  // The gate is taken here and given back by the tool's thread once the
  // tool has returned, so that an overrunning tool keeps its namespace.
  std::shared_ptr<SerialGate> gate = im.GateOf(def.namespace_name);
  // The wait for the gate uses call_ctx and so counts against the limit: after 10 s of waiting
  // under a 30 s limit, the tool has 20 s left.
  if (gate && !gate->Acquire(call_ctx)) return im.Ended(ctx, name, limit);

  im.logger.Info("工具调用开始",
                 {{"tool", name}, {"namespace", def.namespace_name}, {"timeout", core::FormatDuration(limit)}});
  // Taken after the gate, so duration_ms leaves out the wait for it.
  core::Time start = im.clock->Now();

  auto outcome = std::make_shared<Outcome>();
  // The thread may outlive this call, so the lambda owns what it uses; args_json is only a view
  // and is copied into a string.
  auto started = im.threads.Start([tool, call_ctx, args = std::string(args_json), gate, outcome] {
    core::Result<std::string> result = RunGuarded(*tool, call_ctx, args);
    // Released before the outcome is set, so a caller that has its result can call the same
    // namespace again without waiting for this thread.
    if (gate) gate->Release();
    outcome->Set(std::move(result));
  });
  if (!started) {
    // No thread exists to give the gate back, and later calls of the namespace would wait on it
    // until their contexts end.
    if (gate) gate->Release();
    return im.Answer(ctx, call_ctx, name, limit, start, core::Fail(started.error()));
  }

  std::optional<core::Result<std::string>> result = outcome->Wait(call_ctx);
  // The thread is not joined on this path, since the tool may still be running; a later
  // ReapFinished or the destructor does it.
  if (!result) return im.Ended(ctx, name, limit);
  im.threads.Join(*started);
  return im.Answer(ctx, call_ctx, name, limit, start, std::move(*result));
}

std::vector<CallResult> Executor::Execute(const core::Context& ctx, const std::vector<Call>& calls) {
  std::vector<CallResult> results(calls.size());
  // Each run writes only to its own element and results is not resized, so the workers need no
  // lock. A failed ExecuteOne, such as a canceled one, still gets a TOOL_ERROR envelope as its
  // output.
  auto run = [&](size_t i) {
    core::Result<std::string> out = ExecuteOne(ctx, calls[i].name, calls[i].args_json);
    results[i].output = out ? std::move(*out) : ErrorResult("TOOL_ERROR", out.error().Message(), false);
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      results[i].name = calls[i].name;
      try {
        workers.emplace_back(run, i);
      } catch (const std::system_error&) {
        run(i);  // no thread to spare: this call runs on the caller's thread
      }
    }
  }  // the workers are joined here
  return results;
}

}  // namespace talveron::tool
