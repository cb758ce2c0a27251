/*
 * Adapts the run store to the framework's checkpoint interface, passing identifiers and bytes
 * straight on and handing back the store's results and errors.
 */
#include "internal/agent/runner/run_checkpoint_store.h"

#include "internal/store/runs.h"

namespace talveron::agent::runner {
namespace {

class RunCheckpointStore final : public framework::CheckpointStore {
 public:
  explicit RunCheckpointStore(store::Runs& runs) : runs_(runs) {}

  core::Result<std::optional<std::string>> Get(const core::Context& ctx, const std::string& id) override {
    (void)ctx;
    return runs_.GetRunCheckpoint(id);
  }

  core::Status Set(const core::Context& ctx, const std::string& id, std::string_view bytes) override {
    (void)ctx;
    return runs_.SaveRunCheckpoint(id, bytes);
  }

 private:
  // Borrowed, not owned: the shared pointer handed out keeps this adapter alive, but not the run
  // store.
  store::Runs& runs_;
};

}  // namespace

std::shared_ptr<framework::CheckpointStore> NewRunCheckpointStore(store::Runs& runs) {
  return std::make_shared<RunCheckpointStore>(runs);
}

}  // namespace talveron::agent::runner
