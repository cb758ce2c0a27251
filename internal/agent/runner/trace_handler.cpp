/*
 * Turns the callbacks of agents, chat models and tools into stored spans, model input and output
 * texts, and metering rows. OnStart opens a span and returns a context carrying its state; OnEnd
 * or OnError must receive that context to complete it, and child steps find their parent in it. A
 * streamed answer is read on a thread of its own, which WaitStreams or the destructor joins. Rows
 * are written at once or queued in the StepWrites of the context, so row ids are read only when a
 * write is made. A failed write is logged and does not fail the run.
 */
#include "internal/agent/runner/trace_handler.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "internal/agent/kernel/model_callback.h"
#include "internal/agent/runner/step_writes.h"
#include "internal/store/metering.h"
#include "internal/store/spans.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::agent::runner {
namespace trace_detail {

// The id of a span's row: 0 until the row is written, and when writing
// it failed. Shared by the copies of the span's state, since the row may be
// written after the state was handed on (see StepWrites).
using SpanRowID = std::shared_ptr<std::atomic<int64_t>>;

// The span of one started step, carried in the step's context.
struct SpanState {
  // Allocated for each new state, so separate spans never share an id, while copies of one state
  // see the id as soon as the insert stores it.
  SpanRowID id = std::make_shared<std::atomic<int64_t>>(0);
  core::Time started_at;
  std::string input_text;  // the rendered input of a chat-model call
};

}  // namespace trace_detail

namespace {

using trace_detail::SpanRowID;
using trace_detail::SpanState;

// The context key under which a step carries its span.
constexpr std::string_view kSpanCtxKey = "talveron.agent.trace.span";

// Null when no enclosing step has started a span. The pointer refers into the context's value, so
// whoever outlives the context must copy the state.
const SpanState* SpanStateOf(const core::Context& ctx) { return ctx.Value<SpanState>(kSpanCtxKey); }

bool IsChatModelSpan(const kernel::RunInfo& info) { return info.component == kernel::kComponentChatModel; }

// Prefers the step's name, then its type, so that a row always has a name.
std::string SpanNameKind(const kernel::RunInfo& info) {
  if (!info.name.empty()) return info.name;
  if (!info.type.empty()) return info.type;
  return "unknown";
}

// Appends up to three kinds of lines: reasoning, content under the role, and one line per tool
// call. A user message "hi" becomes "user: hi"; an empty role is written as "message", and empty
// reasoning or content leaves no line.
void WriteChatMessage(std::string& out, const kernel::Message& message, std::string_view role) {
  if (!message.reasoning_content.empty()) out += "reasoning: " + message.reasoning_content + "\n";
  if (!message.content.empty()) {
    out += std::string(role.empty() ? std::string_view("message") : role) + ": " + message.content + "\n";
  }
  for (const auto& call : message.tool_calls) {
    out += "tool_call " + call.id + " " + call.function.name + " " + call.function.arguments + "\n";
  }
}

// Attributes in alphabetical key order.
using Attrs = std::map<std::string, core::Json>;

}  // namespace

std::string EncodeChatModelInput(const std::vector<kernel::Message>& messages) {
  std::string out;
  for (const auto& message : messages) WriteChatMessage(out, message, message.role);
  // Trimming removes the newline after the last line; messages without any text give an empty
  // string.
  return std::string(core::TrimSpace(out));
}

std::string EncodeChatModelOutput(const kernel::Message& answer) {
  std::string out;
  WriteChatMessage(out, answer, kernel::kRoleAssistant);
  return std::string(core::TrimSpace(out));
}

// What the handler and its stream recordings share; the recordings keep it
// alive while they run.
struct TraceHandler::Core : std::enable_shared_from_this<TraceHandler::Core> {
  // The stores and the clock are kept as references, so they must outlive not only the handler but
  // also each queued write and recording thread that holds this Core. An empty trace_id is
  // replaced by a new UUID, so the rows of one handler share one identifier in either case.
  Core(store::Spans& spans, store::MeteringLog& metering, log::Logger logger, TraceOptions options,
       const core::Clock& clock)
      : spans(spans),
        metering(metering),
        logger(std::move(logger)),
        trace_id(options.trace_id.empty() ? core::NewUUID() : std::move(options.trace_id)),
        agent(std::move(options.agent)),
        role(std::move(options.role)),
        purpose(std::move(options.purpose)),
        model(std::move(options.model)),
        price(options.price),
        clock(clock) {}

  store::Spans& spans;
  store::MeteringLog& metering;
  const log::Logger logger;
  const std::string trace_id;
  const std::string agent, role, purpose, model;
  const llm::Price price;
  const core::Clock& clock;

  // Guards the root alone; held while the root span is inserted, so that
  // two top agents starting at once get one root. The store never calls
  // back into the handler.
  core::Mutex root_mu;
  std::optional<SpanState> root GUARDED_BY(root_mu);

  // The stream recordings: how many still run, and their threads.
  core::Mutex streams_mu;
  core::CondVar streams_done;
  int streams GUARDED_BY(streams_mu) = 0;
  std::vector<std::thread> threads GUARDED_BY(streams_mu);

  bool HasRoot() EXCLUDES(root_mu) {
    core::MutexLock lock(root_mu);
    return root.has_value();
  }

  // Makes write now, or hands it to the run's held-back writes.
  static void Write(const std::shared_ptr<StepWrites>& writes, StepWrites::Write write) {
    if (writes) {
      writes->Add(std::move(write));
    } else {
      write();
    }
  }

  // The first caller's info names the root; later callers get a copy of the same state with the
  // same row id, and their info is ignored. With queued writes that id may still be 0 on return.
  SpanState EnsureRoot(const kernel::RunInfo& info, const std::shared_ptr<StepWrites>& writes) EXCLUDES(root_mu) {
    core::MutexLock lock(root_mu);
    if (!root) root = StartSpan(info, nullptr, writes);
    return *root;
  }

  // parent: the id of the parent span's row; none for a root.
  SpanState StartSpan(const kernel::RunInfo& info, SpanRowID parent, const std::shared_ptr<StepWrites>& writes) {
    store::Span span;
    span.trace_id = trace_id;
    span.name = SpanNameKind(info);
    span.kind = info.component;
    // The start time is taken here and not in the write below, so queueing does not shift it.
    span.started_at = clock.Now();
    span.attrs = R"({"status":"running"})";
    SpanState state;
    state.started_at = span.started_at;
    Write(writes,
          [core = shared_from_this(), span = std::move(span), parent = std::move(parent), id = state.id]() mutable {
            // The parent's id is loaded when the insert is made, because a queued parent has no id
            // earlier. This relies on the parent's insert running first; an id of 0 leaves
            // parent_id empty and the row becomes parentless.
            const int64_t parent_id = parent ? parent->load() : 0;
            span.parent_id = parent_id == 0 ? "" : std::to_string(parent_id);
            auto inserted = core->spans.InsertSpan(span);
            if (!inserted) {
              core->logger.Warn("写入 trace 跨度失败",
                                {{"trace_id", core->trace_id}, {"span", span.name}, {"error", inserted.error()}});
            } else {
              // Stored only on success. After a failed insert the id stays 0, and the later writes
              // for this span skip themselves.
              id->store(*inserted);
            }
          });
    return state;
  }

  // Completes the row that StartSpan inserted with its duration and final attributes, which
  // replace the "running" status. Its write has to come after the insert, in the same queue if
  // there is one.
  void CompleteSpan(const SpanState* state, const kernel::RunInfo& info, const Attrs& attrs,
                    const std::shared_ptr<StepWrites>& writes) {
    if (state == nullptr) {
      logger.Warn("trace 回调缺少起始 Span", {{"trace_id", trace_id}});
      return;
    }
    std::string text;
    try {
      core::Json json = core::Json::object();
      for (const auto& [key, value] : attrs) json[key] = value;
      text = core::Marshal(json);
    } catch (const std::exception& e) {
      logger.Warn("序列化跨度属性失败", {{"trace_id", trace_id}, {"error", std::string(e.what())}});
      // Attributes that cannot be serialised do not stop the completion; the row gets the status
      // "unknown" in their place.
      text = R"({"status":"unknown"})";
    }
    // Measured now rather than inside the write, so time spent in the queue does not count towards
    // the step.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().Sub(state->started_at));
    Write(writes, [core = shared_from_this(), id = state->id, name = SpanNameKind(info), ms = elapsed.count(),
                   text = std::move(text)] {
      const int64_t row = id->load();
      if (row == 0) {
        core->logger.Warn("trace 回调缺少起始 Span", {{"trace_id", core->trace_id}});
        return;
      }
      if (auto s = core->spans.CompleteSpan(row, ms, text); !s) {
        core->logger.Warn("完成 trace 跨度失败", {{"trace_id", core->trace_id}, {"span", name}, {"error", s.error()}});
      }
    });
  }

  // Stores the rendered texts of a chat-model step and does nothing for agents and tools. The
  // missing span is not logged here, since CompleteSpan, which the callers run first, already does
  // so.
  void PersistChatModelIO(const SpanState* state, const kernel::RunInfo& info, const std::string& output,
                          const std::shared_ptr<StepWrites>& writes) {
    if (!IsChatModelSpan(info)) return;
    if (state == nullptr) return;
    Write(writes, [core = shared_from_this(), id = state->id, input = state->input_text, output] {
      const int64_t row = id->load();
      if (row == 0) return;
      store::SpanIO io = store::PrepareSpanIO(row, input, output);
      // A step with neither input nor output text leaves no row.
      if (io.input.empty() && io.output.empty()) return;
      if (auto s = core->spans.UpsertSpanIO(io); !s) {
        core->logger.Warn("写入模型输入输出失败",
                          {{"trace_id", core->trace_id}, {"span_id", row}, {"error", s.error()}});
      }
    });
  }

  // Needs no span row: the metering row is tied to the run by trace_id alone, so usage is still
  // recorded when the span's insert failed.
  void InsertMetering(const std::string& model_name, const kernel::TokenUsage& usage,
                      const std::shared_ptr<StepWrites>& writes) {
    store::Metering row;
    row.trace_id = trace_id;
    row.agent = agent;
    row.role = role;
    row.purpose = purpose;
    row.model = model_name;
    row.prompt_tokens = usage.prompt_tokens;
    row.completion_tokens = usage.completion_tokens;
    row.total_tokens = usage.total_tokens;
    // The estimate uses prompt and completion tokens separately; the reported total is stored but
    // plays no part in the cost.
    row.cost_estimate = llm::EstimateCost(usage.prompt_tokens, usage.completion_tokens, price);
    row.created_at = clock.Now();
    Write(writes, [core = shared_from_this(), row = std::move(row)] {
      if (auto id = core->metering.InsertMetering(row); !id) {
        core->logger.Warn("写入计量记录失败",
                          {{"trace_id", core->trace_id}, {"model", row.model}, {"error", id.error()}});
        return;
      }
      core->logger.Debug("模型调用计量已落库", {{"trace_id", core->trace_id},
                                                {"model", row.model},
                                                {"prompt_tokens", row.prompt_tokens},
                                                {"completion_tokens", row.completion_tokens},
                                                {"total_tokens", row.total_tokens},
                                                {"cost_estimate", row.cost_estimate}});
    });
  }

  // Runs on the recording thread and does for a streamed answer what OnEnd does for a whole one,
  // once the stream has ended. span is empty when the step carried none.
  void RecordStream(const std::optional<SpanState>& span, const kernel::RunInfo& info,
                    kernel::StreamReader<kernel::CallbackOutput>& stream, const std::shared_ptr<StepWrites>& writes) {
    const SpanState* state = span ? &*span : nullptr;
    std::string model_name = model;
    std::string output;
    int64_t chunks = 0;
    std::optional<kernel::TokenUsage> usage;
    while (true) {
      auto item = stream.Recv();
      if (!item) {
        logger.Warn("读取流式回调帧失败", {{"trace_id", trace_id}, {"error", item.error()}});
        break;
      }
      // A successful read without an item marks the end of the stream.
      if (!*item) break;
      auto answer = kernel::ModelCallbackOutputOf(**item);
      // Items that are not chat-model output are skipped and not counted in stream_chunks.
      if (!answer) continue;
      // A model name reported in the stream replaces the configured one; the last non-empty name
      // is used for metering.
      if (answer->config && !answer->config->model.empty()) model_name = answer->config->model;
      if (answer->message) {
        // Each chunk is rendered by itself and put on a new line, so the stored output keeps the
        // borders between chunks, each with its own role prefix.
        std::string text = EncodeChatModelOutput(*answer->message);
        if (!text.empty()) {
          if (!output.empty()) output += "\n";
          output += text;
        }
      }
      ++chunks;
      // The latest usage replaces the earlier one instead of being added: reports of 5 and then 12
      // total tokens give one row with 12.
      if (answer->token_usage) usage = answer->token_usage;
    }
    CompleteSpan(state, info, Attrs{{"status", "completed"}, {"stream_chunks", chunks}}, writes);
    PersistChatModelIO(state, info, output, writes);
    if (usage) InsertMetering(model_name, *usage, writes);
    // Closed last because closing may release the run's context and, with it, the handler; by then
    // the writes have been made or queued.
    stream.Close();
  }

  // Joins the recording threads started so far; the calling thread, when it
  // is one of them, is detached instead.
  void JoinRecordings() EXCLUDES(streams_mu) {
    std::vector<std::thread> finished;
    {
      core::MutexLock lock(streams_mu);
      // The threads are taken out under the lock but joined outside it, since a recording needs
      // streams_mu in StreamFinished before it can end; joining with the lock held would deadlock.
      finished.swap(threads);
    }
    for (auto& thread : finished) {
      if (thread.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself, std::thread throws on that. The detached thread can still
        // finish, as its closure owns a share of Core.
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  void StreamFinished() EXCLUDES(streams_mu) {
    // The count changes under the mutex, so a waiter cannot miss the notification between testing
    // the count and going to sleep.
    core::MutexLock lock(streams_mu);
    --streams;
    streams_done.NotifyAll();
  }
};

TraceHandler::TraceHandler(store::Spans& spans, store::MeteringLog& metering, log::Logger logger, TraceOptions options,
                           const core::Clock& clock)
    : core_(std::make_shared<Core>(spans, metering, std::move(logger), std::move(options), clock)) {}

// Joins rather than waits on the count: the last owner of the handler may be
// one of its own recordings (a model stream it closes can hold the run's
// context, and so the handler), which then has written all it writes.
TraceHandler::~TraceHandler() { core_->JoinRecordings(); }

const std::string& TraceHandler::TraceID() const { return core_->trace_id; }

bool TraceHandler::Needed(const core::Context& ctx, const kernel::RunInfo& info, kernel::CallbackTiming timing) const {
  (void)ctx;
  // Streamed inputs are refused because no span is opened from them; other timings count only for
  // the three components that get spans.
  if (timing == kernel::CallbackTiming::kStartWithStreamInput) return false;
  return info.component == kernel::kComponentAgent || info.component == kernel::kComponentChatModel ||
         info.component == kernel::kComponentTool;
}

core::Context TraceHandler::OnStart(const core::Context& ctx, const kernel::RunInfo& info,
                                    const kernel::CallbackInput& input) {
  // A span already in the context belongs to the enclosing step and becomes the parent of the new
  // one.
  const SpanState* parent = SpanStateOf(ctx);
  const std::shared_ptr<StepWrites> writes = StepWritesOf(ctx);
  SpanState state;
  if (info.component == kernel::kComponentAgent && parent == nullptr) {
    // An agent with no parent is the root if it bears the configured name or comes first. With
    // agent "main", a "helper" starting after the root exists becomes its child; if "helper"
    // starts first, it is the root, and "main" then shares that span.
    if (info.name == core_->agent || !core_->HasRoot()) {
      state = core_->EnsureRoot(info, writes);
    } else {
      state = core_->StartSpan(info, core_->EnsureRoot(info, writes).id, writes);
    }
  } else {
    // Nested agents, models and tools hang under the enclosing span. A model or tool without one
    // gets a parentless span, which is not registered as the root.
    state = core_->StartSpan(info, parent != nullptr ? parent->id : nullptr, writes);
  }
  if (IsChatModelSpan(info)) {
    // Rendered at the start, while the messages are at hand, and carried in the state until the
    // end callback stores it with the output.
    if (auto record = kernel::ModelCallbackInputOf(input)) state.input_text = EncodeChatModelInput(record->messages);
  }
  // The state travels only in the returned context; the end callbacks find no span in the one
  // passed in.
  return ctx.WithValue(std::string(kSpanCtxKey), std::move(state));
}

core::Context TraceHandler::OnEnd(const core::Context& ctx, const kernel::RunInfo& info,
                                  const kernel::CallbackOutput& output) {
  Attrs attrs{{"status", "completed"}};
  std::string model_name = core_->model;
  std::optional<kernel::TokenUsage> usage;
  std::string output_text;
  if (IsChatModelSpan(info)) {
    if (auto answer = kernel::ModelCallbackOutputOf(output)) {
      usage = answer->token_usage;
      // The model the answer names takes precedence over the configured one, which remains the
      // fallback for metering.
      if (answer->config && !answer->config->model.empty()) model_name = answer->config->model;
      if (answer->message) {
        const kernel::Message& message = *answer->message;
        // Length in bytes, not characters: a Chinese character in UTF-8 usually counts as three.
        attrs["content_len"] = message.content.size();
        if (!message.tool_calls.empty()) attrs["tool_calls"] = message.tool_calls.size();
        if (message.response_meta) attrs["finish_reason"] = message.response_meta->finish_reason;
        output_text = EncodeChatModelOutput(message);
      }
    }
  }
  const std::shared_ptr<StepWrites> writes = StepWritesOf(ctx);
  // Completion, texts and metering are queued in this order behind the insert from OnStart, so the
  // row id is set by the time the first two need it.
  core_->CompleteSpan(SpanStateOf(ctx), info, attrs, writes);
  core_->PersistChatModelIO(SpanStateOf(ctx), info, output_text, writes);
  if (usage) core_->InsertMetering(model_name, *usage, writes);
  return ctx;
}

core::Context TraceHandler::OnError(const core::Context& ctx, const kernel::RunInfo& info, const core::Error& err) {
  const std::shared_ptr<StepWrites> writes = StepWritesOf(ctx);
  core_->CompleteSpan(SpanStateOf(ctx), info, Attrs{{"error", err.Message()}, {"status", "failed"}}, writes);
  // The empty output still lets the input of a failed model call be stored, which is what one
  // needs to look into the failure.
  core_->PersistChatModelIO(SpanStateOf(ctx), info, "", writes);
  return ctx;
}

core::Context TraceHandler::OnStartWithStreamInput(const core::Context& ctx, const kernel::RunInfo& info,
                                                   kernel::StreamReader<kernel::CallbackInput> input) {
  (void)info;
  // The stream handed over is owned by this callback, so it is closed unread.
  input.Close();
  return ctx;
}

core::Context TraceHandler::OnEndWithStreamOutput(const core::Context& ctx, const kernel::RunInfo& info,
                                                  kernel::StreamReader<kernel::CallbackOutput> output) {
  // The recording keeps the span state, not the context: the context holds
  // the run's handlers, this one included, which must not end up owned by
  // its own recording thread.
  std::optional<SpanState> span;
  // Copied, because the pointer refers into the context, which the thread does not hold; the copy
  // shares the row id with the original.
  if (const SpanState* state = SpanStateOf(ctx)) span = *state;
  std::shared_ptr<StepWrites> writes = StepWritesOf(ctx);
  // Held until the thread is in the vector: a recording that ends at once waits in StreamFinished,
  // so the count and the vector are consistent for whoever takes the lock next.
  core::MutexLock lock(core_->streams_mu);
  ++core_->streams;
  core_->threads.emplace_back(
      [core = core_, span = std::move(span), info, stream = std::move(output), writes = std::move(writes)]() mutable {
        // The closure's own share of Core keeps it valid for StreamFinished even when closing the
        // stream has destroyed the handler.
        core->RecordStream(span, info, stream, writes);
        core->StreamFinished();
      });
  return ctx;
}

void TraceHandler::WaitStreams() {
  {
    core::MutexLock lock(core_->streams_mu);
    // Waits until no recording runs, including those started during the wait. It must not be
    // called from a recording, whose own count would never reach zero. The inner scope frees the
    // mutex that JoinRecordings takes next.
    core_->streams_done.Wait(lock, [this]() REQUIRES(core_->streams_mu) { return core_->streams == 0; });
  }
  core_->JoinRecordings();
}

std::shared_ptr<TraceHandler> NewTraceHandler(store::Spans& spans, store::MeteringLog& metering, log::Logger logger,
                                              TraceOptions options, const core::Clock& clock) {
  return std::make_shared<TraceHandler>(spans, metering, std::move(logger), std::move(options), clock);
}

namespace {

// Shows a TraceHandler as the RunTrace interface and shares its ownership, so the handler lives at
// least as long as the trace.
class HandlerRunTrace final : public RunTrace {
 public:
  explicit HandlerRunTrace(std::shared_ptr<TraceHandler> handler) : handler_(std::move(handler)) {}
  std::string TraceID() const override { return handler_->TraceID(); }
  std::shared_ptr<kernel::CallbackHandler> Handler() override { return handler_; }
  void WaitStreams() override { handler_->WaitStreams(); }

 private:
  std::shared_ptr<TraceHandler> handler_;
};

}  // namespace

std::shared_ptr<RunTrace> NewRunTrace(std::shared_ptr<TraceHandler> handler) {
  return std::make_shared<HandlerRunTrace>(std::move(handler));
}

// Makes a factory that gives each run its own handler, hence its own root span and threads. The
// stores and the clock are captured by reference and must outlive the returned function and the
// traces it makes.
RunTracer NewRunTracer(store::Spans& spans, store::MeteringLog& metering, log::Logger logger, TraceOptions options,
                       const core::Clock& clock) {
  return [&spans, &metering, &clock, logger = std::move(logger),
          options = std::move(options)](const std::string& trace_id) {
    // Copied for each call, so the shared options keep their own trace_id and the factory can be
    // used again; an empty identifier makes Core generate one.
    TraceOptions run = options;
    run.trace_id = trace_id;
    return NewRunTrace(NewTraceHandler(spans, metering, logger, std::move(run), clock));
  };
}

}  // namespace talveron::agent::runner
