// A workflow of many independent "developer" tasks through the wired server,
// on the scripted mock model.
//
// The program wires the server in this process (store in a temporary
// folder, both listeners on 127.0.0.1, the shipped role templates and
// default team). The leader suggests a plan of N tasks in a conversation;
// once the plan is approved every task is assigned, planned (one
// "agent_step") and executed by its agent. The workflow sets no limit on
// the tasks running together; their jobs share the workflow's small pool
// of threads. Measured from the approval's request to the
// "workflow.completed" event:
//
//   tasks/s        N over the wall time;
//   wall time      approval to "workflow.completed";
//   peak RSS       getrusage's maximum resident set of the process;
//   peak threads   the largest "Threads:" of /proc/self/status, sampled
//                  every millisecond over the whole run;
//   peak runs      the most execution runs started and not yet ended.
//
//   bench_workflow_tasks [--tasks N] [--store disk|memory]
//
// N defaults to 200. The store is a file in the system temp folder
// ("disk", the default) or on /dev/shm ("memory": the same store without
// the cost of syncing, the reference for the disk figures). One process
// measures one workflow; bench/workflow_tasks.sh runs N = 2, 20 and 200 on
// both stores side by side. The program fails when a task does not
// complete or the workflow has not completed within three minutes. With
// BENCH_LOG set in the environment the server logs at debug level to
// standard output.
//
// Before the pool (a thread per task job), one run (RelWithDebInfo, 8 cores
// shared with other builds and tests), 200 tasks: workflow.completed after
// 27.6 s, 7.3 tasks/s, peak RSS 408 MiB, peak threads 361.
//
// With the pool of eight job threads, bench/workflow_tasks.sh on the same
// machine heavily loaded by other builds (load average 30-38 on 8 cores):
//
//   tasks  store    seconds  RSS MiB  threads
//       2  disk        1.12     30.1       29
//       2  memory      0.64     30.3       28
//      20  disk        5.36     37.4       39
//      20  memory      1.56     38.5       41
//     200  disk       81.0     154.6       41
//     200  memory     45.5     428.1       41
//
// Threads no longer grow with the tasks. Time still grows faster than the
// tasks: every workflow event carries the whole workflow view and is
// journaled, so a workflow of N tasks reads, serialises and stores a view of
// N tasks several times per task. Peak RSS at 200 tasks on the memory store
// varies from run to run (291 and 428 MiB); the large view payloads held by
// the event subscriptions until read are the likely cause.
//
// Profile of 200 tasks on the memory store (perf, main as of this note):
// building the view's JSON 21% of the CPU, of it 17% growing objects (an
// ordered object's member list copied every value written so far, whole
// subtrees, each time it grew); the aggregator 37% (marshal 11%, journal
// insert 19%, mostly copies of the payload text); reading the view 14%.
// After objects grow by moving their values, payload texts are bound in
// place and the scheduling pass reads the workflow and its tasks instead of
// the whole view, three rounds of bench/workflow_tasks.sh, the old build
// and the new one back to back, machine loaded by other builds (load
// average 10-15 on 8 cores), 200 tasks:
//
//   store    old seconds          new seconds
//   disk     35.0  24.1  24.3     30.2  17.0  13.8
//   memory   17.6  14.4  11.0     14.6  13.7   9.0
//
// 20 tasks took 0.5-2.6 s in the same rounds, so the ratio 200/20 moved
// between 10x and 37x with the load. What remains per event grows with N:
// reading the view (every task's JSON columns are checked while the
// store's connection is held), building its JSON tree, marshalling it in
// the aggregator and writing it to the journal.
//
// The old build before the three steps that followed, counted with strace
// (-c -f, fdatasync and pwrite64) on the disk store: 20 tasks 897
// fdatasync and 9,714 pwrite64; 200 tasks 8,394 fdatasync (42 a task, as
// many per task as at 20) and 210,535 pwrite64 (21.7 times as many for ten
// times the tasks: the journal's whole-view payloads and the checkpoints
// that copy them). A profile of 200 tasks on the memory store: allocation
// and copying of JSON trees first (malloc and free 23%, memmove 10%).
//
// Then the store keeps the workflow views it has read and reads again only
// the rows its connection's change hook named since (a DELETE without
// WHERE on those tables reports its rows one by one); each task and subtask
// row keeps its JSON text per version, so a workflow event's view is made
// of the rows' texts; and the journal keeps the large payloads of workflow
// events compressed (zstd), giving back the same text on every read.
// bench/workflow_tasks.sh with the old build and the new one in the same
// run, machine loaded by other builds (load average 10-15 on 8 cores):
//
//   tasks  store    old seconds  new seconds  old RSS MiB  new RSS MiB
//      20  disk           0.99         1.24         36.4         37.0
//      20  memory         0.42         0.28         37.9         37.8
//     200  disk          22.9         19.9          65.8         51.7
//     200  memory         7.74         3.45        105.5         76.7
//
// 200/20 on the memory store 12.6x (old 18.4x); on the disk store 16.0x
// (old 23.0x), above 12x: the disk time is the commits, 42 fdatasync a
// task on the store's one connection (each state change, message, run row
// and journal batch of a task commits on its own), and their wait grows
// with the commits queued behind them. Peak threads 37-43 at every size.
// Merged with main's group commit (commits synced in groups, outside the
// connection), one run right after, same load: 20 tasks disk 1.13 s,
// memory 0.27 s; 200 tasks disk 10.9 s (47 MiB), memory 3.88 s (110 MiB);
// 200/20 disk 9.6x, memory 14.3x (its 20-task run is a quarter second,
// the noisiest figure here); peak threads 41-44.
//
// Then a task's execution run holds no thread while its agent works (the
// workflow settles it in a job of its own when the run reports its end),
// chat messages are indexed by run, and the journal writes large payloads
// without temporary copies and with a kept zstd context.
// bench/workflow_tasks.sh --tasks "20 200", the old build and the new one
// alternating, four rounds, machine loaded by other builds (load average
// 14-16 on 8 cores), seconds:
//
//   tasks  store    old                        new
//      20  disk     0.73 0.80 0.74 0.43        0.79 0.66 0.87 0.36
//      20  memory   0.43 0.39 0.34 0.25        0.39 0.32 0.42 0.26
//     200  disk     8.59 7.89 8.67 5.22        7.90 6.90 7.28 4.45
//     200  memory   5.11 4.24 4.22 3.16        4.62 3.57 3.28 2.94
//
// 200/20 on disk 9.9-12.3x old, 8.3-12.2x new; on memory 11.0-12.8x old,
// 7.8-11.9x new. Peak threads 39-44 old, 39-52 new; RSS at 200 tasks on
// disk 46-48 MiB both, on memory 80-170 MiB old, 74-92 MiB new. The
// process now spends about half the CPU it did (perf, 200 tasks on the
// memory store), but half of its threads' waits are for the store's one
// connection: that, not the threads, bounds the time at 200 tasks. A pool
// of 32 job threads (more planning runs at once) was slower on the memory
// store and raised the peak threads to 109-112.
//
// Then the planning runs (and the robot decision and recovery runs) hold no
// thread while the agent works, a workflow view's rows are made into the
// event's JSON after the store's connection is let go of, a new task or
// subtask row is read by its rowid instead of the view's rows all again,
// and a task's milestone, launch and continuation reads and writes wait
// for the disk once. Where the connection went before, at 200 tasks on disk
// (its leases counted with their callers, RelWithDebInfo): 25,756 leases
// held it 3.0 s of a 4.6 s run; the views of the workflow events 0.50 s,
// the journal's event batches 0.44 s, the scheduling pass 0.16 s, the rest
// spread over a hundred callers of well under 0.1 s each.
// bench/workflow_tasks.sh --tasks "20 200", main's build and this one
// alternating, three rounds, machine lightly loaded (load average 1.2-2.1
// on 8 cores), seconds:
//
//   tasks  store    main                 new
//      20  disk     0.291 0.294 0.288    0.314 0.398 0.266
//      20  memory   0.217 0.225 0.218    0.242 0.233 0.213
//     200  disk     3.590 3.603 3.553    3.328 2.900 2.824
//     200  memory   3.117 2.910 2.861    2.349 2.373 2.248
//
// 200/20 on disk 12.3x, 12.3x, 12.3x main; 10.6x, 7.3x, 10.6x new; on
// memory 14.4x, 12.9x, 13.1x main; 9.7x, 10.2x, 10.6x new. Peak threads
// 40-48 main, 41-54 new; RSS at 200 tasks on disk 48-51 MiB main, 52-55
// MiB new, on memory 76-83 MiB main, 77-88 MiB new.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/bootstrap/app.h"
#include "internal/bootstrap/app_testing.h"
#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/bootstrap/task_road_script_testing.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/workflows.h"
#include "pkg/config/config.h"
#include "pkg/core/context.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/httpstream/global_init.h"
#include "pkg/log/log.h"

namespace talveron {
namespace {

namespace fs = std::filesystem;
namespace road = bootstrap::task_road;
using bootstrap::runtime_wiring_test::Client;
using bootstrap::runtime_wiring_test::Endpoint;
using bootstrap::runtime_wiring_test::Type;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-secret";
constexpr const char* kStepMarker = "基准步骤标记";
constexpr auto kDeadline = std::chrono::seconds(180);

// The largest thread count of the process seen while it runs.
class ThreadSampler {
 public:
  ThreadSampler() : thread_([this] { Loop(); }) {}
  ~ThreadSampler() { Stop(); }

  int Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  static int Threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
  }
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      int now = Threads();
      if (now > peak_.load()) peak_.store(now);
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<int> peak_{0};
  std::thread thread_;
};

// What the server's events told about the workflow.
class Observed {
 public:
  std::optional<Clock::time_point> ended;  // at "workflow.completed" or "workflow.failed"
  std::string end_type;
  int tasks_completed = 0;
  int tasks_failed = 0;
  int peak_runs = 0;

  void Take(const event::Envelope& envelope) {
    const std::string& type = envelope.type;
    if (type == "workflow.completed" || type == "workflow.failed") {
      ended = Clock::now();
      end_type = type;
    } else if (type == "task.completed") {
      ++tasks_completed;
    } else if (type == "task.failed") {
      ++tasks_failed;
    } else if (type == "run.started" || type == "run.completed" || type == "run.failed") {
      const core::Json run = envelope.payload != nullptr ? envelope.payload->value("run", core::Json()) : core::Json();
      if (!run.is_object() || run.value("kind", "") != "task_execution") return;
      if (type == "run.started") {
        running_.insert(run.value("id", ""));
        peak_runs = std::max(peak_runs, static_cast<int>(running_.size()));
      } else {
        running_.erase(run.value("id", ""));
      }
    }
  }

 private:
  std::set<std::string> running_;
};

// Takes the events until the workflow ends or the deadline passes.
void Watch(const event::Receiver& receiver, Observed& out) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kDeadline);
  while (!out.ended) {
    auto event = receiver.Receive(ctx);
    if (!event) break;
    if (const auto* envelope = event->As<event::Envelope>()) out.Take(*envelope);
  }
  cancel();
}

// Takes the events already queued.
void Drain(const event::Receiver& receiver, Observed& out) {
  while (auto event = receiver.TryReceive()) {
    if (const auto* envelope = event->As<event::Envelope>()) {
      const auto ended = out.ended;
      out.Take(*envelope);
      out.ended = ended;  // only the end's own time counts
    }
  }
}

server::http::ClientResponse Http(const std::string& addr, const std::string& token, const std::string& method,
                                  const std::string& target, const std::string& body) {
  server::http::TestClient client(addr);
  server::http::ClientResponse out;
  std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                              {"Content-Type", "application/json"}};
  if (!client.Do(method, target, headers, body, &out)) out.status = 0;
  return out;
}

// The leader suggests the plan in the conversation: the proposal's id.
std::string SuggestPlan(const std::string& ws_addr, const std::string& token, const std::string& session_id) {
  Client client;
  client.ws.next_layer().connect(Endpoint(ws_addr));
  client.ws.handshake(ws_addr, "/ws/chat?session_id=" + session_id + "&token=" + token);
  client.Send(R"({"type":"sync"})");
  // Once "sync" is answered the connection is in the hub.
  for (auto frame = client.ReadJson(); frame && Type(*frame) != "sync.done"; frame = client.ReadJson()) {
  }
  client.Send(road::PlanMessage(session_id, "制定方案"));
  std::string proposal;
  while (true) {
    auto frame = client.ReadJson();
    if (!frame) break;
    if (Type(*frame) == "tool.result") {
      auto result = core::Parse((*frame)["payload"].value("result", ""));
      if (result) proposal = (*result)["data"].value("plan_proposal_id", "");
    }
    if (Type(*frame) == "message.done") break;
  }
  client.Close();
  return proposal;
}

int Run(int tasks, bool memory_store) {
  std::vector<std::string> goals;
  for (int i = 0; i < tasks; ++i) goals.push_back("整理模块 " + std::to_string(i + 1));
  const core::Json routes = {
      road::Route(road::kSummaryPrompt, {road::Text("全部任务已完成")}),
      road::Route(kStepMarker, {road::Text(road::Outcome("步骤完成", core::Json::object()))}),
      road::Route(road::kPlanningPrompt, {road::Text(road::StepsAnswer({{"s1", kStepMarker}}))}),
      road::Route("制定方案",
                  {core::Parse(road::Call("plan_suggest", road::DeveloperPlan(goals))).value_or(core::Json()),
                   road::Text("好")})};
  (void)core::env::Set(agent::kernel::kMockScriptEnv, core::Marshal(core::Json{{"scripts", routes}}));

  ThreadSampler sampler;
  bootstrap::RunningAppOptions options;
  options.admin_password = kPassword;
  // The memory store's folder, removed at the end.
  std::optional<fs::path> memory_dir;
  if (memory_store) {
    std::string pattern = "/dev/shm/talveron-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "no folder on /dev/shm\n");
      return 1;
    }
    memory_dir = pattern;
  }
  struct RemoveDir {
    const std::optional<fs::path>& dir;
    ~RemoveDir() {
      std::error_code ignored;
      if (dir) fs::remove_all(*dir, ignored);
    }
  } remove_dir{memory_dir};
  options.adjust = [&memory_dir](config::Config& cfg, const fs::path&) {
    if (memory_dir) cfg.Store.SQLitePath = (*memory_dir / "talveron.db").string();
    cfg.Agents.ProfilesDir = TALVERON_AGENT_TEMPLATES_DIR;
    bootstrap::runtime_wiring_test::DefaultTeam(cfg);
  };
  options.wire.io = {.io_threads = 4, .worker_threads = 8};
  options.logger = log::Logger::New(getenv("BENCH_LOG") ? log::Level::kDebug : log::Level::kError);
  auto running = bootstrap::RunningApp::Start(std::move(options));
  if (!running) {
    std::fprintf(stderr, "server start failed: %s\n", running.error().Message().c_str());
    return 1;
  }
  bootstrap::App& app = (*running)->app();
  auto login = (*running)->Login();
  if (!login) {
    std::fprintf(stderr, "%s\n", login.error().Message().c_str());
    return 1;
  }
  const std::string token = *login;
  const std::string http = app.HTTPAddr();

  auto created = Http(http, token, "POST", "/api/v1/chat/sessions", R"({"title":"bench"})");
  auto session = core::Parse(created.body);
  if (created.status != 201 || !session) {
    std::fprintf(stderr, "no conversation: %d %s\n", created.status, created.body.c_str());
    return 1;
  }
  const std::string session_id = (*session)["session"].value("id", "");
  const std::string project_id = (*session)["session"].value("project_id", "");
  const std::string proposal = SuggestPlan(app.WSAddr(), token, session_id);
  if (proposal.empty()) {
    std::fprintf(stderr, "the leader suggested no plan\n");
    return 1;
  }

  event::Receiver receiver = app.EventBus().Subscribe(event::kTopicAgentEvents);
  Observed observed;
  std::thread watcher([&] { Watch(receiver, observed); });
  const auto start = Clock::now();
  auto approved =
      Http(http, token, "POST", "/api/v1/projects/" + project_id + "/plan-proposals/" + proposal + "/approve",
           R"({"revision":1})");
  if (approved.status != 200) std::fprintf(stderr, "approval failed: %d %s\n", approved.status, approved.body.c_str());
  watcher.join();
  const int peak_threads = sampler.Stop();

  auto body = core::Parse(approved.body);
  const std::string workflow_id = body ? (*body)["workflow_view"]["workflow"].value("id", "") : "";
  int completed = 0;
  std::string workflow_status = "?";
  if (auto view = store::Workflows(app.Store()).GetWorkflowView(workflow_id)) {
    workflow_status = view->workflow.status;
    for (const auto& task : view->tasks) completed += task.status == "completed" ? 1 : 0;
  }
  Drain(receiver, observed);  // events published after the workflow's end
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);

  std::printf("workflow of %d developer tasks, one agent step each, store on %s, %u cores:\n", tasks,
              memory_store ? "/dev/shm" : "disk", std::thread::hardware_concurrency());
  if (observed.ended) {
    const double seconds = std::chrono::duration<double>(*observed.ended - start).count();
    std::printf("  %s after %.2f s: %.1f tasks/s\n", observed.end_type.c_str(), seconds, tasks / seconds);
  } else {
    std::printf("  the workflow did not end within %lld s\n", static_cast<long long>(kDeadline.count()));
  }
  std::printf("  tasks completed %d (events %d, failed %d), workflow %s\n", completed, observed.tasks_completed,
              observed.tasks_failed, workflow_status.c_str());
  std::printf("  peak RSS %.1f MiB, peak threads %d, peak execution runs at once %d\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0, peak_threads, observed.peak_runs);
  // One line for bench/workflow_tasks.sh.
  std::printf("RESULT tasks=%d store=%s seconds=%.3f rss_mib=%.1f threads=%d runs=%d\n", tasks,
              memory_store ? "memory" : "disk",
              observed.ended ? std::chrono::duration<double>(*observed.ended - start).count() : -1.0,
              static_cast<double>(usage.ru_maxrss) / 1024.0, peak_threads, observed.peak_runs);

  core::Status stopped = (*running)->Stop();
  if (!stopped) std::fprintf(stderr, "server run ended with: %s\n", stopped.error().Message().c_str());
  const bool ok = observed.end_type == "workflow.completed" && completed == tasks && workflow_status == "completed";
  return ok && stopped ? 0 : 1;
}

}  // namespace
}  // namespace talveron

int main(int argc, char** argv) {
  // The server's code may make HTTP requests: libcurl starts before any
  // thread, as in talveron-server's main.
  if (auto curl = talveron::httpstream::GlobalInit(); !curl) {
    std::fprintf(stderr, "%s\n", curl.error().Message().c_str());
    return 1;
  }
  int tasks = 200;
  bool memory_store = false;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--tasks" && i + 1 < argc) {
      tasks = std::atoi(argv[i + 1]);
    } else if (flag == "--store" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "disk" || std::string(argv[i + 1]) == "memory")) {
      memory_store = std::string(argv[i + 1]) == "memory";
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  return talveron::Run(tasks, memory_store);
}
