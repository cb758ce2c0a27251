#include "internal/workflow/workflow_testing.h"

#include <chrono>
#include <utility>

#include "internal/store/conversations.h"
#include "internal/store/map_queries.h"
#include "internal/store/map_updates.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/workflow/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::workflow {

// Clearing hold_ lets one envelope block and later ones of that type pass. The wait gives up the
// lock, so other threads can still publish, and the held envelope is recorded only after LetGo().
void RecordingPublisher::Publish(event::Envelope envelope) {
  core::MutexLock lock(mu_);
  if (!hold_.empty() && envelope.type == hold_) {
    hold_.clear();
    held_ = true;
    changed_.NotifyAll();
    changed_.Wait(lock, [this]() REQUIRES(mu_) { return let_go_; });
  }
  envelopes_.push_back(std::move(envelope));
}

// Call before the event is published. Resetting let_go_ matters on reuse: left true by an earlier
// LetGo(), it would let the next held event straight through.
void RecordingPublisher::HoldNext(std::string type) {
  core::MutexLock lock(mu_);
  hold_ = std::move(type);
  held_ = false;
  let_go_ = false;
}

// Returns false if nothing was held within 20 seconds, so a test fails instead of hanging.
bool RecordingPublisher::AwaitHeld() {
  core::MutexLock lock(mu_);
  return changed_.WaitFor(lock, std::chrono::seconds(20), [this]() REQUIRES(mu_) { return held_; });
}

// Also drops a hold that has not matched yet, so a later event of that type is not blocked.
void RecordingPublisher::LetGo() {
  core::MutexLock lock(mu_);
  hold_.clear();
  let_go_ = true;
  changed_.NotifyAll();
}

std::vector<event::Envelope> RecordingPublisher::Envelopes() const {
  core::MutexLock lock(mu_);
  return envelopes_;
}

std::vector<std::string> RecordingPublisher::Types() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> types;
  for (const auto& envelope : envelopes_) types.push_back(envelope.type);
  return types;
}

// Gives "kind/status" for the "message.done" events, in publishing order. Those envelopes must
// carry both strings in their metadata.
std::vector<std::string> RecordingPublisher::Milestones() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> kinds;
  for (const auto& envelope : envelopes_) {
    if (envelope.type != "message.done") continue;
    const auto& metadata = (*envelope.payload)["metadata"];
    kinds.push_back(metadata["message_kind"].get<std::string>() + "/" + metadata["status"].get<std::string>());
  }
  return kinds;
}

void RecordingPublisher::Clear() {
  core::MutexLock lock(mu_);
  envelopes_.clear();
}

void ManualTaskRunner::Go(std::function<void()> job) {
  core::MutexLock lock(mu_);
  jobs_.push_back(std::move(job));
}

size_t ManualTaskRunner::Pending() const {
  core::MutexLock lock(mu_);
  return jobs_.size();
}

// Also runs jobs that the jobs themselves queue, so a job that keeps queueing another never lets
// this return.
void ManualTaskRunner::RunAll() {
  while (RunNext()) {
  }
}

// Takes the oldest job out under the lock but runs it without, since the job may call Go() and
// would otherwise block on the same mutex.
bool ManualTaskRunner::RunNext() {
  std::function<void()> job;
  {
    core::MutexLock lock(mu_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  job();
  return true;
}

core::Result<TaskResult> CountingExecutor::ExecuteTask(const core::Context& /*ctx*/,
                                                       const TaskExecution& /*execution*/) {
  // Counted before failing, so a test can tell a refused call from no call.
  ++calls;
  return core::Fail(ErrExecutorUnavailable);
}

core::Result<store::Project> NewActiveProject(store::Store& store, const std::string& name) {
  auto project = store::Projects(store).CreateProject("u1", name);
  if (!project) return project;
  return store::Projects(store).ActivateProject("u1", project->id);
}

core::Status NewConversation(store::Store& store, const std::string& id, const std::string& user_id,
                             const std::string& project_id) {
  store::ChatSession session;
  session.id = id;
  session.user_id = user_id;
  session.project_id = project_id;
  session.title = "plan";
  return store::Conversations(store).CreateChatSession(session);
}

core::Status PutMapEntity(store::Store& store, const std::string& project_id, const std::string& slot,
                          const std::string& entity_id) {
  auto map = store::SemanticMaps(store).GetSemanticMap(project_id, slot);
  if (!map) return core::Fail(map.error());
  store::MapEntity entity;
  entity.id = entity_id;
  entity.type = "shelf";
  entity.name = entity_id;
  entity.status = "active";
  entity.pose.orientation.w = 1;
  store::MapUpdate update;
  // Generation and revision come from the map just read, so the slot must already have a map and
  // the update is made against its current state.
  update.generation = map->generation;
  update.expected_revision = map->revision;
  update.source = "user";
  update.entities = {entity};
  auto applied = store::MapUpdates(store).ApplyMapUpdate(project_id, slot, store.clock().Now(), std::move(update));
  if (!applied) return core::Fail(applied.error());
  return core::Ok();
}

core::Result<int64_t> NextMapGeneration(store::Store& store, const std::string& project_id, const std::string& slot) {
  auto map = store::SemanticMaps(store).GetSemanticMap(project_id, slot);
  if (!map) return core::Fail(map.error());
  auto next =
      store::SemanticMaps(store).CreateMapGeneration(project_id, slot, map->revision, "rebuilt", store.clock().Now());
  if (!next) return core::Fail(next.error());
  return next->generation;
}

}  // namespace talveron::workflow
