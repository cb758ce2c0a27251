#include "internal/agent/runner/run_checkpoint_store.h"

#include "internal/store/runs.h"
#include "internal/store/store.h"

namespace talveron::agent::runner {
namespace {

class RunCheckpointStore final : public framework::CheckpointStore {
 public:
  explicit RunCheckpointStore(store::Store& store) : store_(store) {}

  core::Result<std::optional<std::string>> Get(const core::Context& ctx, const std::string& id) override {
    (void)ctx;
    return store::Runs(store_).GetRunCheckpoint(id);
  }

  core::Status Set(const core::Context& ctx, const std::string& id, std::string_view bytes) override {
    (void)ctx;
    return store::Runs(store_).SaveRunCheckpoint(id, bytes);
  }

 private:
  store::Store& store_;
};

}  // namespace

std::shared_ptr<framework::CheckpointStore> NewRunCheckpointStore(store::Store& store) {
  return std::make_shared<RunCheckpointStore>(store);
}

}  // namespace talveron::agent::runner
